import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell } from '../../test/fakeShell.js';
import { resetShellForTests } from './bridge';

vi.mock('../platform/capabilities', () => ({ canCaptureScreen: true }));
const stopConnection = vi.fn();
vi.mock('../hub/lobby', () => ({ stopConnection: () => stopConnection() }));

const { registerVoiceQuitTeardown, resetQuitForTests, teardownForQuit } = await import('./quit');

describe('exit teardown', () => {
  afterEach(() => {
    resetQuitForTests();
    resetShellForTests();
    removeFakeShell();
  });

  it('stops capture, voice and hub in order, then quit_now; failures never block it', async () => {
    const shell = installFakeShell({ failures: { stop_native_capture_sync: 'no capture' } });
    const order: string[] = [];
    registerVoiceQuitTeardown(() => {
      order.push(`voice after ${shell.calls.map((c) => c.cmd).filter((c) => c !== 'frontend_log').join(',')}`);
      throw new Error('voice gone');
    });
    stopConnection.mockImplementation(() => {
      order.push('hub');
      throw new Error('hub gone');
    });
    await Promise.all([teardownForQuit(), teardownForQuit()]);
    expect(order).toEqual(['voice after stop_native_capture_sync', 'hub']);
    expect(shell.calls.map((c) => c.cmd).filter((c) => c !== 'frontend_log')).toEqual(['stop_native_capture_sync', 'quit_now']);
  });
});
