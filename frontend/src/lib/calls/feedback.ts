// How a call went: the call-quality record of one visit to a channel (which
// decides whether the call was rough), the prompt gate with its rate limits,
// the after-call rating prompt kept across reloads, and the periodic
// satisfaction question.
import { create } from 'zustand';
import { getPulseDue, submitFeedback, submitPulse } from '../api/endpoints';
import { APP_VERSION } from '../config/settings';
import { createLogger } from '../log/logger';
import { surface } from '../platform/platform';
import { useAuthStore } from '../stores/authStore';
import { useServerStore } from '../stores/serverStore';
import { useSettingsStore, type FeedbackPromptHistory } from '../stores/settingsStore';
import { useVoiceRosterStore } from '../stores/voiceRosterStore';
import { telemetrySessionId, track } from '../telemetry/telemetry';
import { useVoiceStore } from '../voice/voiceStore';

const log = createLogger('Feedback');

export const MIN_PROMPT_CALL_MS = 45_000;
export const END_REGRESSION_MS = 90_000;
export const ENCODE_DEGRADED_ROUGH_MS = 15_000;
export const THANKS_MS = 1_600;
export const PENDING_KEY = 'pendingCallFeedback';
const DAY = 86_400_000;

// ---------------------------------------------------------------------------
// The prompt gate

export type PromptKind = 'rough' | 'clean' | 'pulse' | 'desktop';

/**
 * Whether a prompt of a kind may show now; a passing gate records the prompt
 * (keeping the last 10). Prompts older than 30 days are forgotten; dismissals
 * in a row back off 3, 7 or 30 days from the last prompt.
 */
export function promptGate(kind: PromptKind, now: number, history: FeedbackPromptHistory, random: () => number = Math.random): { allowed: boolean; history: FeedbackPromptHistory } {
  const prompted = history.prompted.filter((t) => now - t < 30 * DAY).sort((a, b) => a - b);
  const kept = { prompted, ignoreRun: history.ignoreRun };
  const last = prompted[prompted.length - 1];
  const backOff = history.ignoreRun >= 3 ? 30 : history.ignoreRun === 2 ? 7 : history.ignoreRun === 1 ? 3 : 0;
  if (last !== undefined && backOff > 0 && now - last < backOff * DAY) return { allowed: false, history: kept };
  let allowed: boolean;
  if (kind === 'rough') allowed = (last === undefined || now - last >= DAY) && prompted.filter((t) => now - t < 7 * DAY).length < 2;
  else allowed = (last === undefined || now - last >= 7 * DAY) && (kind !== 'clean' || random() < 0.05);
  if (!allowed) return { allowed, history: kept };
  return { allowed, history: { prompted: [...prompted, now].slice(-10), ignoreRun: history.ignoreRun } };
}

function gate(kind: PromptKind): boolean {
  const s = useSettingsStore.getState();
  const { allowed, history } = promptGate(kind, Date.now(), s.feedbackPromptHistory);
  s.setFeedbackPromptHistory(history);
  return allowed;
}

function setIgnoreRun(fn: (n: number) => number): void {
  const s = useSettingsStore.getState();
  s.setFeedbackPromptHistory({ ...s.feedbackPromptHistory, ignoreRun: fn(s.feedbackPromptHistory.ignoreRun) });
}

// ---------------------------------------------------------------------------
// The call-quality record

export interface WatchSummary {
  visibleMs: number;
  firstFrame: boolean;
  freezeMs: number;
  undecodedMs: number;
  networkEpisodes: number;
  stalls: number;
  heightChanges: number;
  [k: string]: unknown;
}

export interface SendSummary {
  endRung: number;
  escalated: boolean;
  [k: string]: unknown;
}

export interface CallReport {
  durationMs: number;
  reconnects: number;
  watches: WatchSummary[];
  sends: SendSummary[];
  encodeDegradedMs: number;
  encodeCauses: string[];
  voiceError: string | null;
  faultedTiles: number;
  peers: number;
  dm: boolean;
  rough: boolean;
  roughReasons: string[];
  endRegression: boolean;
}

interface QualityRecord {
  channelId: string;
  startedAt: number;
  reconnects: number;
  watches: WatchSummary[];
  sends: SendSummary[];
  encodeDegradedMs: number;
  encodeCauses: string[];
  roughAt: number | null;
  roughReasons: Set<string>;
}

let record: QualityRecord | null = null;

/** The rough reasons of a watch summary. */
export function watchReasons(w: WatchSummary): string[] {
  const out: string[] = [];
  if (!w.firstFrame && w.visibleMs >= 8_000) out.push('watch-no-start');
  if (w.visibleMs > 0 && Math.max(w.freezeMs, w.undecodedMs) > 0.05 * w.visibleMs) out.push('watch-freezes');
  if (w.networkEpisodes > 0) out.push('watch-network');
  if (w.stalls >= 2) out.push('watch-stalls');
  if (w.heightChanges >= 6) out.push('watch-flapping');
  return out;
}

export function startCallQuality(channelId: string, now = Date.now()): void {
  if (record?.channelId === channelId) return;
  record = { channelId, startedAt: now, reconnects: 0, watches: [], sends: [], encodeDegradedMs: 0, encodeCauses: [], roughAt: null, roughReasons: new Set() };
}

export function noteCallReconnect(now = Date.now()): void {
  if (!record) return;
  record.reconnects++;
  record.roughAt = now;
}

export function addWatchSummary(w: WatchSummary, now = Date.now()): void {
  if (!record) return;
  if (record.watches.length < 8) record.watches.push(w);
  const reasons = watchReasons(w);
  for (const r of reasons) record.roughReasons.add(r);
  if (reasons.length) record.roughAt = now;
}

export function addSendSummary(s: SendSummary): void {
  if (record && record.sends.length < 4) record.sends.push(s);
}

export function addEncodeDegraded(ms: number, cause: string, now = Date.now()): void {
  if (!record) return;
  record.encodeDegradedMs += ms;
  if (!record.encodeCauses.includes(cause) && record.encodeCauses.length < 6) record.encodeCauses.push(cause);
  record.roughAt = now;
}

interface CloseContext {
  voiceError: string | null;
  faultedTiles: number;
  peers: number;
  dm: boolean;
}

function closeContext(channelId: string): CloseContext {
  const v = useVoiceStore.getState();
  const mic = v.micHealth?.status === 'unavailable' ? v.micHealth.message : null;
  return {
    voiceError: v.transportError ?? mic ?? v.voiceError,
    faultedTiles: Object.keys(v.streamDiagnostics).length,
    peers: (useVoiceRosterStore.getState().voiceChannelPeers[channelId] ?? []).length,
    dm: useServerStore.getState().dmConversations.some((c) => c.channelId === channelId),
  };
}

/** The report of a record at its end. */
export function reportOf(r: QualityRecord, now: number, c: CloseContext): CallReport {
  const reasons: string[] = [];
  if (r.reconnects > 0) reasons.push('reconnect');
  if (c.voiceError) reasons.push('error');
  if (c.faultedTiles > 0) reasons.push('tile-fault');
  for (const w of r.roughReasons) reasons.push(w);
  if (r.sends.some((s) => s.endRung > 0)) reasons.push('send-rung');
  if (r.sends.some((s) => s.escalated)) reasons.push('send-backoff');
  if (r.encodeDegradedMs > ENCODE_DEGRADED_ROUGH_MS) reasons.push('encode-degraded');
  const endRegression = r.roughAt !== null && now - r.roughAt <= END_REGRESSION_MS;
  if (endRegression) reasons.push('end-regression');
  return {
    durationMs: now - r.startedAt,
    reconnects: r.reconnects,
    watches: r.watches,
    sends: r.sends,
    encodeDegradedMs: r.encodeDegradedMs,
    encodeCauses: r.encodeCauses,
    ...c,
    rough: reasons.length > 0,
    roughReasons: reasons,
    endRegression,
  };
}

function closeRecord(now = Date.now()): { report: CallReport; channelId: string } | null {
  const r = record;
  record = null;
  if (!r) return null;
  return { report: reportOf(r, now, closeContext(r.channelId)), channelId: r.channelId };
}

/** The call ended by leaving: the record closes and, unless silent, the after-call prompt may open. */
export function leaveCallQuality(o: { silent?: boolean } = {}): void {
  const closed = closeRecord();
  if (!closed || o.silent) return;
  afterCall(closed.report, closed.channelId);
}

/** The call ended here without the user leaving (displaced, away): no prompt. */
export function endCallQualityLocally(): void {
  closeRecord();
}

export function discardCallQuality(): void {
  record = null;
}

// ---------------------------------------------------------------------------
// The call prompt

export type CallPromptPhase = 'ask' | 'detail' | 'thanks';

export interface CallPrompt {
  phase: CallPromptPhase;
  report: CallReport;
  channelId: string;
  deferred: boolean;
  sessionId: string;
}

interface Pending {
  userId: string;
  channelId: string;
  report: CallReport;
  phase: 'unseen' | 'ask' | 'detail';
  savedAtMs: number;
  sessionId: string;
}

export const ISSUES = ['choppy-video', 'frozen-stream', 'robot-voice', 'echo', 'audio-cut', 'lag'] as const;
export type Issue = (typeof ISSUES)[number];

interface CallFeedbackState {
  prompt: CallPrompt | null;
}

export const useCallFeedbackStore = create<CallFeedbackState>()(() => ({ prompt: null }));

const promptsAllowed = (): boolean => !useSettingsStore.getState().disablePopups;

function keep(p: CallPrompt | null): void {
  const userId = useAuthStore.getState().userId;
  if (!p || p.phase === 'thanks' || !userId) {
    localStorage.removeItem(PENDING_KEY);
    return;
  }
  const pending: Pending = { userId, channelId: p.channelId, report: p.report, phase: p.phase, savedAtMs: Date.now(), sessionId: p.sessionId };
  localStorage.setItem(PENDING_KEY, JSON.stringify(pending));
}

function setPrompt(p: CallPrompt | null): void {
  useCallFeedbackStore.setState({ prompt: p });
  keep(p);
}

/** Offers the rating prompt for a call's report. */
export function offerCallPrompt(report: CallReport, channelId: string, o: { deferred?: boolean; sessionId?: string } = {}): void {
  const s = useSettingsStore.getState();
  if (!promptsAllowed() || !s.askCallQuality || !useAuthStore.getState().userId || report.durationMs < MIN_PROMPT_CALL_MS) return;
  const deferred = o.deferred === true;
  const current = useCallFeedbackStore.getState().prompt;
  if (current) {
    if (current.phase !== 'ask') return;
    setPrompt({ ...current, report, channelId, deferred });
    track('info', 'feedback.prompt.updated', undefined, { rough: report.rough, reasons: report.roughReasons.join(','), durationMs: report.durationMs, deferred }, { dedupe: false });
    return;
  }
  if (!gate(report.rough ? 'rough' : 'clean')) return;
  setPrompt({ phase: 'ask', report, channelId, deferred, sessionId: o.sessionId ?? telemetrySessionId() });
  track('info', 'feedback.prompt.shown', undefined, { rough: report.rough, reasons: report.roughReasons.join(','), durationMs: report.durationMs, deferred }, { dedupe: false });
}

async function sendRating(p: CallPrompt, rating: 1 | 5, issues: Issue[], note: string): Promise<void> {
  try {
    await submitFeedback({
      kind: 'call',
      rating,
      message: note.slice(0, 500),
      appVersion: APP_VERSION,
      platform: surface,
      channelId: p.channelId,
      telemetry: { issues, deferred: p.deferred, ...p.report, sessionId: p.sessionId } as never,
    });
  } catch (err) {
    log.warn('call rating failed to send:', err);
  }
}

let thanksTimer: ReturnType<typeof setTimeout> | null = null;
function thanks(p: CallPrompt): void {
  setPrompt({ ...p, phase: 'thanks' });
  if (thanksTimer) clearTimeout(thanksTimer);
  thanksTimer = setTimeout(() => {
    thanksTimer = null;
    if (useCallFeedbackStore.getState().prompt?.phase === 'thanks') setPrompt(null);
  }, THANKS_MS);
}

/** "good" sends rating 5 and thanks; "bad" asks for details. */
export function rateCall(answer: 'good' | 'bad'): void {
  const p = useCallFeedbackStore.getState().prompt;
  if (!p || p.phase !== 'ask') return;
  if (answer === 'bad') return setPrompt({ ...p, phase: 'detail' });
  setIgnoreRun(() => 0);
  void sendRating(p, 5, [], '');
  thanks(p);
}

export function submitCallDetail(issues: Issue[], note: string, o: { skipThanks?: boolean } = {}): void {
  const p = useCallFeedbackStore.getState().prompt;
  if (!p || p.phase !== 'detail') return;
  setIgnoreRun(() => 0);
  void sendRating(p, 1, issues.filter((i) => (ISSUES as readonly string[]).includes(i)), note);
  if (o.skipThanks) setPrompt(null);
  else thanks(p);
}

export function dismissCallPrompt(): void {
  const p = useCallFeedbackStore.getState().prompt;
  if (!p) return;
  setPrompt(null);
  if (p.phase === 'detail') void sendRating(p, 1, [], '');
  else if (p.phase === 'ask') {
    setIgnoreRun((n) => n + 1);
    track('info', 'feedback.prompt.ignored', undefined, { rough: p.report.rough, deferred: p.deferred }, { dedupe: false });
  }
}

/** Page unload during a call: the record is kept as unseen, or an asking prompt takes the new report. */
export function unloadCallQuality(): void {
  const closed = closeRecord();
  const userId = useAuthStore.getState().userId;
  if (!closed || !userId) return;
  const p = useCallFeedbackStore.getState().prompt;
  if (p?.phase === 'ask' && closed.report.durationMs >= MIN_PROMPT_CALL_MS) {
    keep({ ...p, report: closed.report, channelId: closed.channelId });
    return;
  }
  if (p) return;
  const pending: Pending = { userId, channelId: closed.channelId, report: closed.report, phase: 'unseen', savedAtMs: Date.now(), sessionId: telemetrySessionId() };
  localStorage.setItem(PENDING_KEY, JSON.stringify(pending));
}

/** After sign-in: a kept prompt of this user comes back as deferred. */
export function restoreCallPrompt(now = Date.now()): void {
  const text = localStorage.getItem(PENDING_KEY);
  if (!text) return;
  let saved: Pending | null;
  try {
    const v = JSON.parse(text) as Pending;
    saved = v && typeof v === 'object' && typeof v.userId === 'string' && typeof v.channelId === 'string' && v.report && typeof v.report === 'object' ? v : null;
  } catch {
    saved = null;
  }
  if (!saved || saved.userId !== useAuthStore.getState().userId || !promptsAllowed()) {
    localStorage.removeItem(PENDING_KEY);
    return;
  }
  if (saved.phase === 'unseen') {
    localStorage.removeItem(PENDING_KEY);
    if (now - saved.savedAtMs <= DAY) offerCallPrompt(saved.report, saved.channelId, { deferred: true, sessionId: saved.sessionId });
    return;
  }
  setPrompt({ phase: saved.phase, report: saved.report, channelId: saved.channelId, deferred: true, sessionId: saved.sessionId });
}

// ---------------------------------------------------------------------------
// The satisfaction prompt

export type PulseAnswer = 'bad' | 'mixed' | 'good';
const PULSE_RATING: Record<PulseAnswer, 1 | 3 | 5> = { bad: 1, mixed: 3, good: 5 };

interface PulseState {
  due: boolean;
  prompt: { id: number; phase: 'ask' | 'detail' | 'thanks'; answer: PulseAnswer | null } | null;
}

export const usePulsePromptStore = create<PulseState>()(() => ({ due: false, prompt: null }));
let pulseId = 0;

export async function checkPulseDue(): Promise<void> {
  try {
    usePulsePromptStore.setState({ due: await getPulseDue() });
  } catch (err) {
    log.debug('pulse check failed:', err);
  }
}

export function answerPulse(answer: PulseAnswer): void {
  const p = usePulsePromptStore.getState().prompt;
  if (p?.phase === 'ask') usePulsePromptStore.setState({ prompt: { ...p, phase: 'detail', answer } });
}

export function submitPulseDetail(note: string): void {
  const p = usePulsePromptStore.getState().prompt;
  if (!p || p.phase !== 'detail' || !p.answer) return;
  submitPulse(PULSE_RATING[p.answer], note.slice(0, 500), APP_VERSION, surface).catch((err) => log.warn('pulse answer failed to send:', err));
  setIgnoreRun(() => 0);
  usePulsePromptStore.setState({ due: false, prompt: { ...p, phase: 'thanks' } });
  setTimeout(() => {
    if (usePulsePromptStore.getState().prompt?.id === p.id) usePulsePromptStore.setState({ prompt: null });
  }, THANKS_MS);
}

export function dismissPulse(): void {
  const p = usePulsePromptStore.getState().prompt;
  if (!p) return;
  usePulsePromptStore.setState({ prompt: null, due: false });
  if (p.phase === 'ask') {
    submitPulse(null, '', APP_VERSION, surface).catch((err) => log.warn('pulse answer failed to send:', err));
    setIgnoreRun((n) => n + 1);
    track('info', 'feedback.prompt.ignored', undefined, { kind: 'pulse' }, { dedupe: false });
  }
}

/** After a call: the satisfaction question when due and the call went well, else the call prompt. */
export function afterCall(report: CallReport, channelId: string): void {
  const pulse = usePulsePromptStore.getState();
  if (pulse.due && !pulse.prompt && !report.rough && report.durationMs >= MIN_PROMPT_CALL_MS && promptsAllowed() && gate('pulse')) {
    usePulsePromptStore.setState({ prompt: { id: ++pulseId, phase: 'ask', answer: null } });
    track('info', 'feedback.prompt.shown', undefined, { kind: 'pulse', durationMs: report.durationMs }, { dedupe: false });
    return;
  }
  if (!useCallFeedbackStore.getState().prompt) offerCallPrompt(report, channelId);
}

/** Sign-out: prompts go away (a kept prompt stays for its own user). */
export function resetFeedback(): void {
  record = null;
  useCallFeedbackStore.setState({ prompt: null });
  usePulsePromptStore.setState({ due: false, prompt: null });
}
