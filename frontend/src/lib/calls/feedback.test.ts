import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const sent = vi.hoisted(() => ({ feedback: [] as Record<string, unknown>[], events: [] as [string, Record<string, unknown>][] }));
vi.mock('../api/endpoints', () => ({
  submitFeedback: vi.fn(async (f: Record<string, unknown>) => void sent.feedback.push(f)),
  submitPulse: vi.fn(async () => undefined),
  getPulseDue: vi.fn(async () => true),
}));
vi.mock('../telemetry/telemetry', () => ({
  track: vi.fn((_l: string, event: string, _m: unknown, fields: Record<string, unknown>) => void sent.events.push([event, fields])),
  telemetrySessionId: () => 'session-1',
}));

import { useAuthStore } from '../stores/authStore';
import { useSettingsStore } from '../stores/settingsStore';
import {
  addEncodeDegraded,
  addWatchSummary,
  dismissCallPrompt,
  leaveCallQuality,
  noteCallReconnect,
  offerCallPrompt,
  PENDING_KEY,
  promptGate,
  rateCall,
  reportOf,
  resetFeedback,
  restoreCallPrompt,
  startCallQuality,
  submitCallDetail,
  unloadCallQuality,
  useCallFeedbackStore,
  type CallReport,
} from './feedback';

const DAY = 86_400_000;
const NOW = 100 * DAY;

describe('the prompt gate', () => {
  it('limits prompts by kind, age and dismissals in a row', () => {
    const never = () => 0.99;
    const lucky = () => 0.01;
    const table: [string, Parameters<typeof promptGate>[0], number[], number, () => number, boolean][] = [
      ['rough, nothing before', 'rough', [], 0, never, true],
      ['rough within a day', 'rough', [NOW - DAY + 1], 0, never, false],
      ['rough after a day', 'rough', [NOW - DAY], 0, never, true],
      ['rough, two in a week', 'rough', [NOW - 5 * DAY, NOW - 2 * DAY], 0, never, false],
      ['rough, two but one older than a week', 'rough', [NOW - 8 * DAY, NOW - 2 * DAY], 0, never, true],
      ['clean passes the 5 % draw', 'clean', [], 0, lucky, true],
      ['clean misses the draw', 'clean', [], 0, never, false],
      ['clean within 7 days', 'clean', [NOW - 6 * DAY], 0, lucky, false],
      ['pulse after 7 days', 'pulse', [NOW - 7 * DAY], 0, never, true],
      ['1 dismissal: 3 days', 'rough', [NOW - 2 * DAY], 1, never, false],
      ['1 dismissal, after 3 days', 'rough', [NOW - 3 * DAY], 1, never, true],
      ['2 dismissals: 7 days', 'rough', [NOW - 6 * DAY], 2, never, false],
      ['3 dismissals: 30 days', 'rough', [NOW - 29 * DAY], 3, never, false],
      ['3 dismissals, the prompt forgotten after 30 days', 'rough', [NOW - 30 * DAY], 3, never, true],
    ];
    for (const [name, kind, prompted, ignoreRun, random, allowed] of table) {
      const out = promptGate(kind, NOW, { prompted, ignoreRun }, random);
      expect(out.allowed, name).toBe(allowed);
      if (allowed) expect(out.history.prompted.at(-1), name).toBe(NOW);
    }
  });

  it('keeps the last ten prompt times', () => {
    const prompted = Array.from({ length: 10 }, (_, i) => NOW - (20 - i) * DAY);
    expect(promptGate('pulse', NOW, { prompted, ignoreRun: 0 }).history.prompted).toEqual([...prompted.slice(1), NOW]);
  });
});

describe('the call-quality record', () => {
  const ctx: { voiceError: string | null; faultedTiles: number; peers: number; dm: boolean } = { voiceError: null, faultedTiles: 0, peers: 2, dm: true };
  const record = (o: Partial<Parameters<typeof reportOf>[0]> = {}) => ({ channelId: 'c', startedAt: NOW - 120_000, reconnects: 0, watches: [], sends: [], encodeDegradedMs: 0, encodeCauses: [], roughAt: null, roughReasons: new Set<string>(), ...o });

  it('names why a call was rough', () => {
    const table: [string, Partial<Parameters<typeof reportOf>[0]>, Partial<typeof ctx>, string[]][] = [
      ['clean', {}, {}, []],
      ['reconnected long ago', { reconnects: 1, roughAt: NOW - 91_000 }, {}, ['reconnect']],
      ['reconnected just now', { reconnects: 1, roughAt: NOW - 90_000 }, {}, ['reconnect', 'end-regression']],
      ['an error and a faulted tile', {}, { voiceError: 'x', faultedTiles: 1 }, ['error', 'tile-fault']],
      ['sends', { sends: [{ endRung: 1, escalated: true }] }, {}, ['send-rung', 'send-backoff']],
      ['encoder degraded 15 s', { encodeDegradedMs: 15_000 }, {}, []],
      ['encoder degraded longer', { encodeDegradedMs: 15_001 }, {}, ['encode-degraded']],
    ];
    for (const [name, r, c, reasons] of table) {
      const report = reportOf(record(r), NOW, { ...ctx, ...c });
      expect(report.roughReasons, name).toEqual(reasons);
      expect(report.rough, name).toBe(reasons.length > 0);
      expect(report.durationMs).toBe(120_000);
    }
  });
});

describe('prompts after a call', () => {
  const report = (o: Partial<CallReport> = {}): CallReport => ({
    durationMs: 60_000, reconnects: 0, watches: [], sends: [], encodeDegradedMs: 0, encodeCauses: [], voiceError: null, faultedTiles: 0, peers: 2, dm: true, rough: true, roughReasons: ['reconnect'], endRegression: false, ...o,
  });

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    sent.feedback.length = 0;
    sent.events.length = 0;
    localStorage.clear();
    useAuthStore.setState({ userId: 'me' });
    const s = useSettingsStore.getState();
    s.setFeedbackPromptHistory({ prompted: [], ignoreRun: 0 });
    s.setAskCallQuality(true);
    s.setDisablePopups(false);
  });
  afterEach(() => {
    resetFeedback();
    vi.useRealTimers();
  });

  it('asks after a rough call of 45 s, not 44 s, and not with prompts off', () => {
    offerCallPrompt(report({ durationMs: 44_999 }), 'c');
    expect(useCallFeedbackStore.getState().prompt).toBeNull();
    useSettingsStore.getState().setAskCallQuality(false);
    offerCallPrompt(report({ durationMs: 45_000 }), 'c');
    expect(useCallFeedbackStore.getState().prompt).toBeNull();
    useSettingsStore.getState().setAskCallQuality(true);
    offerCallPrompt(report({ durationMs: 45_000 }), 'c');
    expect(useCallFeedbackStore.getState().prompt).toMatchObject({ phase: 'ask', channelId: 'c', deferred: false });
    expect(sent.events.at(-1)).toEqual(['feedback.prompt.shown', { rough: true, reasons: 'reconnect', durationMs: 45_000, deferred: false }]);
    expect(JSON.parse(localStorage.getItem(PENDING_KEY)!)).toMatchObject({ userId: 'me', phase: 'ask', sessionId: 'session-1' });
  });

  it('sends a good rating, or a bad one with its issues and note, and resets the dismissals', () => {
    useSettingsStore.getState().setFeedbackPromptHistory({ prompted: [], ignoreRun: 1 });
    offerCallPrompt(report(), 'c');
    rateCall('good');
    expect(sent.feedback).toMatchObject([{ kind: 'call', rating: 5, channelId: 'c', telemetry: { issues: [], sessionId: 'session-1', durationMs: 60_000 } }]);
    expect(useCallFeedbackStore.getState().prompt?.phase).toBe('thanks');
    expect(useSettingsStore.getState().feedbackPromptHistory.ignoreRun).toBe(0);
    vi.advanceTimersByTime(1_600);
    expect(useCallFeedbackStore.getState().prompt).toBeNull();
    expect(localStorage.getItem(PENDING_KEY)).toBeNull();

    vi.setSystemTime(NOW + 2 * DAY);
    offerCallPrompt(report(), 'c2');
    rateCall('bad');
    expect(useCallFeedbackStore.getState().prompt?.phase).toBe('detail');
    submitCallDetail(['echo', 'lag', 'bogus' as never], 'x'.repeat(600));
    expect(sent.feedback[1]).toMatchObject({ rating: 1, channelId: 'c2', telemetry: { issues: ['echo', 'lag'] } });
    expect((sent.feedback[1]!.message as string).length).toBe(500);
  });

  it('counts dismissals in a row and backs off after three', () => {
    for (let i = 0; i < 3; i++) {
      vi.setSystemTime(NOW + i * 31 * DAY);
      offerCallPrompt(report(), 'c');
      expect(useCallFeedbackStore.getState().prompt, `prompt ${i + 1}`).not.toBeNull();
      dismissCallPrompt();
    }
    expect(useSettingsStore.getState().feedbackPromptHistory.ignoreRun).toBe(3);
    expect(sent.events.filter(([e]) => e === 'feedback.prompt.ignored')).toHaveLength(3);
    vi.setSystemTime(NOW + 2 * 31 * DAY + 29 * DAY);
    offerCallPrompt(report(), 'c');
    expect(useCallFeedbackStore.getState().prompt).toBeNull();
  });

  it('follows a call from join to leave and prompts for it', () => {
    startCallQuality('c');
    vi.setSystemTime(NOW + 30_000);
    noteCallReconnect();
    addWatchSummary({ visibleMs: 10_000, firstFrame: false, freezeMs: 0, undecodedMs: 0, networkEpisodes: 0, stalls: 0, heightChanges: 0 });
    addEncodeDegraded(1_000, 'cpu');
    vi.setSystemTime(NOW + 200_000);
    leaveCallQuality();
    const p = useCallFeedbackStore.getState().prompt!;
    expect(p.report).toMatchObject({ durationMs: 200_000, reconnects: 1, encodeCauses: ['cpu'], rough: true, endRegression: false });
    expect(p.report.roughReasons).toEqual(['reconnect', 'watch-no-start']);
  });

  it('keeps an unseen call over a reload and offers it as deferred to the same user within a day', () => {
    startCallQuality('c');
    noteCallReconnect();
    vi.setSystemTime(NOW + 60_000);
    unloadCallQuality();
    expect(JSON.parse(localStorage.getItem(PENDING_KEY)!)).toMatchObject({ phase: 'unseen', channelId: 'c' });
    const saved = localStorage.getItem(PENDING_KEY)!;

    useAuthStore.setState({ userId: 'someone-else' });
    restoreCallPrompt(NOW + 61_000);
    expect(useCallFeedbackStore.getState().prompt).toBeNull();
    expect(localStorage.getItem(PENDING_KEY)).toBeNull();

    localStorage.setItem(PENDING_KEY, saved);
    useAuthStore.setState({ userId: 'me' });
    restoreCallPrompt(NOW + 60_000 + DAY + 1);
    expect(useCallFeedbackStore.getState().prompt).toBeNull();

    localStorage.setItem(PENDING_KEY, saved);
    restoreCallPrompt(NOW + 70_000);
    expect(useCallFeedbackStore.getState().prompt).toMatchObject({ phase: 'ask', deferred: true, channelId: 'c' });
  });
});
