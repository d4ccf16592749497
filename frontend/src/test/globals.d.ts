import type { FakeShellRecorder } from './fakeShell.js';

declare global {
  // eslint-disable-next-line no-var
  var __TOLVA_FAKE_SHELL__: FakeShellRecorder | undefined;
}
