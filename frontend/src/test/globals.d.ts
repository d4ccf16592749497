import type { FakeShellRecorder } from './fakeShell.js';

declare global {
  var __TOLVA_FAKE_SHELL__: FakeShellRecorder | undefined;
}
