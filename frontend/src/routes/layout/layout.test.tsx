import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { catalogs } from '../../lib/i18n/catalogs';
import { ChannelType } from '../../lib/stores/types';
import { swallowBackspace } from '../AppShell';
import { CrashScreen, crashReport, ErrorBoundary } from '../CrashScreen';
import { useAppStore } from '../../lib/stores/appStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { useSettingsStore } from '../../lib/stores/settingsStore';
import { choosePresence, contentKind, UserBar } from './MainLayout';
import { FeedbackDialog, FEEDBACK_NOTE_MAX } from './Feedback';
import { MessageSearch } from './SearchDialog';
import { CHANNEL_PANEL, draggedWidth, MEMBER_PANEL, storedPanelWidth } from './panels';

const submitFeedback = vi.hoisted(() => vi.fn());
const searchServerMessages = vi.hoisted(() => vi.fn());
vi.mock('../../lib/api/endpoints', () => ({ submitFeedback, searchServerMessages, searchChannelMessages: vi.fn(), searchUsers: vi.fn() }));
const track = vi.hoisted(() => vi.fn());
vi.mock('../../lib/telemetry/telemetry', () => ({ track }));

const en = catalogs.en;
afterEach(cleanup);
beforeEach(() => localStorage.clear());

describe('panels', () => {
  it.each([
    [null, 248],
    ['300', 300],
    ['300.9px', 300],
    ['10', 228],
    ['9999', 396],
    ['wide', 248],
    ['', 248],
  ])('stored channel width %j reads as %i', (stored, width) => {
    if (stored !== null) localStorage.setItem(CHANNEL_PANEL.key, stored);
    expect(storedPanelWidth(CHANNEL_PANEL)).toBe(width);
  });

  it('dragging adds the movement, minus it for a left-edge handle, clamped', () => {
    expect(draggedWidth(CHANNEL_PANEL, 248, 40)).toBe(288);
    expect(draggedWidth(CHANNEL_PANEL, 248, -100)).toBe(228);
    expect(draggedWidth(MEMBER_PANEL, 228, 40)).toBe(188);
    expect(draggedWidth(MEMBER_PANEL, 228, -500)).toBe(352);
  });
});

describe('content area rules', () => {
  const base = { activeServerId: null, activeChannelId: null, pendingDm: null, homeSection: 'social', serverSection: 'channels', channelType: undefined, voiceChannelId: null } as const;
  it.each([
    [{}, 'social'],
    [{ homeSection: 'clips' }, 'homeClips'],
    [{ homeSection: 'lurking' }, 'lurk'],
    [{ pendingDm: { userId: 'u' } }, 'chat'],
    [{ activeChannelId: 'd1', homeSection: 'clips' }, 'chat'],
    [{ activeChannelId: 'd1', voiceChannelId: 'd1' }, 'chat'],
    [{ activeServerId: 's', serverSection: 'clips', activeChannelId: 'v', voiceChannelId: 'v' }, 'serverClips'],
    [{ activeServerId: 's', serverSection: 'lurking' }, 'lurk'],
    [{ activeServerId: 's', activeChannelId: 'v', channelType: ChannelType.Voice, voiceChannelId: 'v' }, 'call'],
    [{ activeServerId: 's', activeChannelId: 'v', channelType: ChannelType.Voice, voiceChannelId: 'other' }, 'none'],
    [{ activeServerId: 's', activeChannelId: 'c', channelType: ChannelType.Text }, 'chat'],
  ] as const)('%j shows %s', (state, kind) => {
    expect(contentKind({ ...base, ...state })).toBe(kind);
  });
});

describe('feedback', () => {
  it('sends the trimmed note with kind, version and platform; shows the thanks view', async () => {
    submitFeedback.mockResolvedValueOnce(undefined);
    render(<FeedbackDialog open onClose={() => {}} />);
    const send = screen.getByRole('button', { name: en.common.send }) as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    fireEvent.click(screen.getByRole('radio', { name: en.app.feedback.kinds.bug.label }));
    const note = screen.getByRole('textbox');
    expect(document.activeElement).toBe(note);
    fireEvent.change(note, { target: { value: '   ' } });
    expect(send.disabled).toBe(true);
    fireEvent.change(note, { target: { value: '  it crashed  ' } });
    fireEvent.keyDown(note, { key: 'Enter', ctrlKey: true });
    await screen.findByText(en.app.feedback.sent);
    expect(submitFeedback).toHaveBeenCalledWith({ kind: 'bug', message: 'it crashed', appVersion: expect.any(String), platform: 'browser' });
  });

  it('a failure shows its text and allows another try; the count of characters left shows near the limit', async () => {
    submitFeedback.mockRejectedValueOnce(new Error('Service unavailable'));
    render(<FeedbackDialog open onClose={() => {}} />);
    const note = screen.getByRole('textbox');
    fireEvent.change(note, { target: { value: 'x'.repeat(FEEDBACK_NOTE_MAX - 201) } });
    expect(screen.queryByText(en.app.feedback.left(201))).toBeNull();
    fireEvent.change(note, { target: { value: 'x'.repeat(FEEDBACK_NOTE_MAX - 200) } });
    expect(screen.getByText(en.app.feedback.left(200))).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: en.common.send }));
    expect(await screen.findByText('Service unavailable')).toBeTruthy();
    submitFeedback.mockResolvedValueOnce(undefined);
    fireEvent.click(screen.getByRole('button', { name: en.common.send }));
    await screen.findByText(en.app.feedback.sent);
  });
});

describe('crash screen', () => {
  it('the report holds the error, the stack and the component stack', () => {
    const err = new TypeError('x is undefined');
    err.stack = 'TypeError: x is undefined\n    at Row';
    expect(crashReport(err, '\n    at Row\n    at List')).toBe(
      'Error: TypeError: x is undefined\n\nStack:\nTypeError: x is undefined\n    at Row\n\nComponent Stack:\n    at Row\n    at List',
    );
    const bare = new Error('no stack');
    bare.stack = '';
    expect(crashReport(bare, null)).toBe('Error: Error: no stack\n\nComponent Stack:');
  });

  it('a render error is caught, reported and can be retried', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let broken = true;
    const Row = () => {
      if (broken) throw new Error('row failed');
      return <p>row ok</p>;
    };
    render(
      <ErrorBoundary>
        <Row />
      </ErrorBoundary>,
    );
    expect(await screen.findByText(en.layout.crash.title)).toBeTruthy();
    expect(track).toHaveBeenCalledWith('error', 'react.render-error', 'row failed', expect.objectContaining({ componentStack: expect.stringContaining('Row') }));
    const ctx = track.mock.calls[0]?.[3] as { stack: string; componentStack: string };
    expect(ctx.stack.length).toBeLessThanOrEqual(1_500);
    broken = false;
    fireEvent.click(screen.getByRole('button', { name: en.layout.crash.tryAgain }));
    expect(await screen.findByText('row ok')).toBeTruthy();
  });

  it('copy report shows the copied state for two seconds', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    render(<CrashScreen error={new Error('boom')} componentStack={null} onRetry={() => {}} />);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: en.layout.crash.copyError }));
    });
    expect(writeText).toHaveBeenCalledWith(expect.stringContaining('Error: Error: boom'));
    expect(screen.getByRole('button', { name: en.layout.crash.copied })).toBeTruthy();
    act(() => {
      vi.advanceTimersByTime(2_000);
    });
    expect(screen.getByRole('button', { name: en.layout.crash.copyError })).toBeTruthy();
    vi.useRealTimers();
  });
});


describe('message search', () => {
  it('one character sends nothing; the query goes out 200 ms after the last keystroke; older answers are dropped', async () => {
    vi.useFakeTimers();
    let answerFirst: (v: unknown) => void = () => {};
    searchServerMessages.mockImplementationOnce(() => new Promise((r) => (answerFirst = r)));
    searchServerMessages.mockResolvedValueOnce([{ id: 'm2', channelId: 'c1', content: 'the second answer', authorNickname: 'Ola', createdAt: '2026-01-01T10:00:00Z' }]);
    const scope = { kind: 'server', id: 's1' } as const;
    const { rerender } = render(<MessageSearch scope={scope} query="a" onPick={() => {}} />);
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(searchServerMessages).not.toHaveBeenCalled();
    expect(screen.getByText(en.app.search.hint)).toBeTruthy();

    rerender(<MessageSearch scope={scope} query="an" onPick={() => {}} />);
    await act(async () => vi.advanceTimersByTime(150));
    rerender(<MessageSearch scope={scope} query="ans" onPick={() => {}} />);
    await act(async () => vi.advanceTimersByTime(199));
    expect(searchServerMessages).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1));
    expect(searchServerMessages).toHaveBeenCalledWith('s1', 'ans', 50);

    rerender(<MessageSearch scope={scope} query="answer" onPick={() => {}} />);
    await act(async () => vi.advanceTimersByTime(200));
    expect(searchServerMessages).toHaveBeenLastCalledWith('s1', 'answer', 50);
    await act(async () => answerFirst([{ id: 'm1', channelId: 'c1', content: 'stale answer', createdAt: '2026-01-01T10:00:00Z' }]));
    expect(screen.queryByText(/stale/)).toBeNull();
    expect(screen.getByText('answer').tagName).toBe('MARK');
    expect(screen.getByText('Ola')).toBeTruthy();
    vi.useRealTimers();
  });
});

describe('user bar', () => {
  it('the avatar opens the presence menu; choices keep do-not-disturb and invisible apart; the bar opens the settings', async () => {
    useAuthStore.setState({ userId: 'me', nickname: 'mira#0420', isGuest: true });
    useSettingsStore.getState().setInvisible(true);
    useAppStore.setState({ selfSettingsTab: null });
    render(<UserBar />);
    expect(screen.getByText(en.profile.presence.invisible)).toBeTruthy();
    expect(screen.getByText(en.layout.userBar.guest)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: en.layout.userBar.changeStatus }));
    fireEvent.click(await screen.findByRole('menuitem', { name: new RegExp(en.profile.presence.dnd) }));
    expect(useSettingsStore.getState()).toMatchObject({ doNotDisturb: true, invisible: false });
    expect(useAppStore.getState().selfSettingsTab).toBeNull();
    expect(screen.queryByRole('menu')).toBeNull();
    choosePresence('online');
    expect(useSettingsStore.getState()).toMatchObject({ doNotDisturb: false, invisible: false });
    fireEvent.click(screen.getByRole('button', { name: en.layout.userBar.openProfile }));
    expect(useAppStore.getState().selfSettingsTab).toBe('profile');
  });
});

describe('backspace', () => {
  it.each([
    ['<div tabindex="0"></div>', true],
    ['<input />', false],
    ['<textarea></textarea>', false],
    ['<div contenteditable="true"><span>x</span></div>', false],
  ])('%s swallowed: %s', (html, swallowed) => {
    const host = document.createElement('div');
    host.innerHTML = html;
    document.body.appendChild(host);
    const target = host.querySelector('span') ?? host.firstElementChild!;
    const e = new KeyboardEvent('keydown', { key: 'Backspace', bubbles: true, cancelable: true });
    Object.defineProperty(e, 'target', { value: target });
    swallowBackspace(e);
    expect(e.defaultPrevented).toBe(swallowed);
    host.remove();
  });
});
