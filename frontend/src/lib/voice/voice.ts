// The voice module: the page's one entry point to voice. It keeps at most one
// session, joins, leaves, moves and rejoins, follows seats the service pushes,
// and turns the session's reports and peer events into the voice store.
import { errorDetailLine } from '../api/errors';
import type { SendSummary, WatchSummary } from '../calls/feedback';
import { leaveVoice } from '../api/endpoints';
import { isChannelRemoved } from '../hub/events/channelMarks';
import { catalog } from '../i18n/locale';
import { createLogger } from '../log/logger';
import { useAuthStore } from '../stores/authStore';
import { useCaptureFaultStore } from '../stores/captureFaultStore';
import { readKey, writeKey } from '../stores/storage';
import { useVoiceRosterStore, type RosterPeer } from '../stores/voiceRosterStore';
import { track } from '../telemetry/telemetry';
import { JoinStopwatch } from './room/callRecord';
import { meterMicAlone } from './mic/micPath';
import { PEER_VOLUME_KEY, storedPeerVolume } from './audio/peerAudio';
import { clientId, findSeat, parseSeat, switchRoomRegionCall, type Seat } from './room/seat';
import { canCaptureScreen } from '../platform/capabilities';
import type { SelfStats, ShareHandoff } from './share/screenSender';
import { dropShareHandoff, VoiceSession, type PeerEvent, type SessionHandlers } from './room/voiceSession';
import type { VoiceStats } from './room/voiceStats';
import { idleVoiceState, useVoiceStore, type VoiceFields, type VoicePeer } from './voiceStore';
import { bindVideo, forgetWatches, onVideoPeerEvent, onWatchDiagnostic, onWatchStarted, restoreVideo, stopBrowserShare, videoSessionStarted, videoSnapshot } from './watch/video';

export { warmVoiceDevice } from './room/device';
export { clientId } from './room/seat';

const log = createLogger('Voice');

export const MUTED_KEY = 'voiceMuted';
export const DEAFENED_KEY = 'voiceDeafened';
export const SOUND_SUPPRESS_MS = 15_000;
export const LEAVE_TIMEOUT_MS = 10_000;

export type VoiceSound = 'join' | 'leave' | 'mute' | 'unmute' | 'on_stream_start' | 'stream_end' | 'stream_join' | 'own_stream_start' | 'own_stream_end';

// ---------------------------------------------------------------------------
// The sound set's seam

let playSound: (name: VoiceSound) => void = () => undefined;
/** The sound player (the sounds module registers it). */
export function configureVoiceSounds(fn: (name: VoiceSound) => void): void {
  playSound = fn;
}

/** The call-quality record's moments (the calls module registers them). */
export interface CallQualityHooks {
  start: (channelId: string) => void;
  watchEnded: (summary: WatchSummary) => void;
  shareEnded: (summary: SendSummary) => void;
  reconnect: () => void;
  leave: (silent: boolean) => void;
  endLocally: () => void;
  discard: () => void;
}
const callQuality: CallQualityHooks = { start: () => undefined, watchEnded: () => undefined, shareEnded: () => undefined, reconnect: () => undefined, leave: () => undefined, endLocally: () => undefined, discard: () => undefined };
export function configureCallQuality(h: Partial<CallQualityHooks>): void {
  Object.assign(callQuality, h);
}

// ---------------------------------------------------------------------------
// Module state

let session: VoiceSession | null = null;
let joinSeq = 0;
let leaving: Promise<unknown> | null = null;
let rejoinTimer: ReturnType<typeof setTimeout> | null = null;
let rejoinTries = 0;
let mediaLessRun = 0;
let suppressUntil = 0;
/** What a failed rejoin could not give back yet, for the next rejoin. */
let owed: Snapshot | null = null;

const store = () => useVoiceStore.getState();
const set = (patch: Partial<VoiceFields>) => useVoiceStore.setState(patch);
const selfId = () => useAuthStore.getState().userId;

/** The user's own mute and deafen answer the click: a move or rejoin never swallows them. */
const NEVER_SUPPRESSED: ReadonlySet<VoiceSound> = new Set(['mute', 'unmute']);

function sound(name: VoiceSound): void {
  if (Date.now() < suppressUntil && !NEVER_SUPPRESSED.has(name)) return;
  try {
    playSound(name);
  } catch (err) {
    log.warn('sound failed:', err);
  }
}

function suppressSounds(): void {
  suppressUntil = Date.now() + SOUND_SUPPRESS_MS;
}

const storedFlag = (key: string) => readKey(key) === 'true';

// ---------------------------------------------------------------------------
// The roster entry of the user

function ownRosterPeer(): RosterPeer | null {
  const a = useAuthStore.getState();
  if (!a.userId) return null;
  const s = store();
  return { userId: a.userId, displayName: a.nickname ?? '', isStreaming: s.isScreenSharing, isCameraOn: s.isCameraOn, avatarUrl: a.avatarUrl };
}

function rosterAdd(channelId: string): void {
  const me = ownRosterPeer();
  if (!me) return;
  for (const [ch, list] of Object.entries(useVoiceRosterStore.getState().voiceChannelPeers)) {
    if (ch !== channelId && list.some((p) => p.userId === me.userId)) useVoiceRosterStore.getState().peerLeft(ch, me.userId);
  }
  useVoiceRosterStore.getState().peerJoined(channelId, me);
}

function rosterRemove(channelId: string | null): void {
  const id = selfId();
  if (channelId && id) useVoiceRosterStore.getState().peerLeft(channelId, id);
}

/** The user's seat while connecting or connected (the catch-up keeps it in the roster). */
export function ownVoiceSeat(): { channelId: string; peer: RosterPeer } | null {
  const s = store();
  const peer = ownRosterPeer();
  if (!s.activeVoiceChannelId || !peer || (s.connectionStatus !== 'connecting' && s.connectionStatus !== 'connected')) return null;
  return { channelId: s.activeVoiceChannelId, peer };
}

// ---------------------------------------------------------------------------
// Session handlers: reports and peer events

function applyReport(patch: Partial<VoiceFields>): void {
  const s = store();
  const next: Partial<VoiceFields> = { ...patch };
  if (patch.micHealth?.status === 'starting' && s.micHealth?.status === 'unavailable') delete next.micHealth;
  if (patch.speakingPeerIds && sameSet(patch.speakingPeerIds, s.speakingPeerIds)) delete next.speakingPeerIds;
  if (patch.isScreenSharing !== undefined && patch.isScreenSharing !== s.isScreenSharing) sound(patch.isScreenSharing ? 'own_stream_start' : 'own_stream_end');
  if (patch.isScreenSharing === true && !s.isScreenSharing) {
    next.screenSharePoster = s.screenShareStarting?.poster ?? null;
    next.screenShareStarting = null;
  }
  if (patch.isScreenSharing === false && s.isScreenSharing) {
    const me = selfId();
    const watchers = { ...s.streamWatchers };
    if (me) delete watchers[me];
    Object.assign(next, { screenShareStarting: null, screenSharePoster: null, screenShareHasAudio: false, screenShareFormatSwitchedAt: null, streamWatchers: watchers });
  }
  set(next);
}

function sameSet(a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
  if (a.size !== b.size) return false;
  for (const x of a) if (!b.has(x)) return false;
  return true;
}

function updatePeer(peerId: string, fn: (p: VoicePeer) => VoicePeer): void {
  set({ voicePeers: store().voicePeers.map((p) => (p.userId === peerId ? fn(p) : p)) });
}

function onPeerEvent(e: PeerEvent): void {
  onVideoPeerEvent(e);
  const s = store();
  switch (e.type) {
    case 'peerJoined':
      set({
        voicePeers: [
          ...s.voicePeers.filter((p) => p.userId !== e.peerId),
          { userId: e.peerId, displayName: e.name, isMuted: false, isDeafened: false, volume: storedPeerVolume(e.peerId), isScreenSharing: false, isCameraOn: false },
        ],
      });
      sound('join');
      return;
    case 'peerLeft': {
      const watchers: Record<string, string[]> = {};
      for (const [owner, list] of Object.entries(s.streamWatchers)) {
        if (owner === e.peerId) continue;
        const rest = list.filter((w) => w !== e.peerId);
        if (rest.length) watchers[owner] = rest;
      }
      const speaking = new Set(s.speakingPeerIds);
      speaking.delete(e.peerId);
      set({ voicePeers: s.voicePeers.filter((p) => p.userId !== e.peerId), streamWatchers: watchers, ...(speaking.size !== s.speakingPeerIds.size ? { speakingPeerIds: speaking } : {}) });
      sound('leave');
      return;
    }
    case 'peerStateChanged':
      updatePeer(e.peerId, (p) => ({ ...p, isMuted: e.muted, isDeafened: e.deafened }));
      return;
    case 'peerScreenShare': {
      const before = s.voicePeers.find((p) => p.userId === e.peerId)?.isScreenSharing;
      updatePeer(e.peerId, (p) => ({ ...p, isScreenSharing: e.sharing }));
      if (before !== e.sharing) sound(e.sharing ? 'on_stream_start' : 'stream_end');
      return;
    }
    case 'peerCamera':
      updatePeer(e.peerId, (p) => ({ ...p, isCameraOn: e.on }));
      return;
    case 'peersReconciled': {
      const byId = new Map(e.peers.map((p) => [p.userId, p]));
      const kept = s.voicePeers.filter((p) => byId.has(p.userId)).map((p) => ({ ...p, ...byId.get(p.userId)!, volume: p.volume }));
      const added = e.peers.filter((p) => !s.voicePeers.some((x) => x.userId === p.userId));
      set({ voicePeers: [...kept, ...added] });
      return;
    }
    case 'watcherStateChanged': {
      const list = s.streamWatchers[e.ownerId] ?? [];
      const has = list.includes(e.watcherId);
      const watchers = { ...s.streamWatchers };
      if (e.on && !has) watchers[e.ownerId] = [...list, e.watcherId];
      if (!e.on) {
        const rest = list.filter((w) => w !== e.watcherId);
        if (rest.length) watchers[e.ownerId] = rest;
        else delete watchers[e.ownerId];
      }
      const lurkers = e.lurk ? { ...s.streamLurkers, [e.watcherId]: { name: e.name, avatar: e.avatar } } : s.streamLurkers;
      set({ streamWatchers: watchers, streamLurkers: lurkers });
      if (e.on && !has && e.ownerId === selfId()) {
        sound('stream_join');
        session?.screenSender.notifyViewerJoined();
      }
      return;
    }
    case 'watcherSnapshot':
      set({ streamWatchers: e.watchers, streamLurkers: e.lurkers });
      return;
    case 'clearWatcherBadges': {
      const watchers = { ...s.streamWatchers };
      delete watchers[e.ownerId];
      set({ streamWatchers: watchers });
      return;
    }
    case 'sessionDisplaced':
      if (e.channelId !== s.activeVoiceChannelId) return;
      log.warn('voice seat taken by another client — ending locally');
      track('warn', 'voice.session.displaced', undefined, { channelId: e.channelId }, { dedupe: false });
      endLocally('displaced');
      return;
  }
}

function handlersFor(get: () => VoiceSession | null): SessionHandlers {
  const mine = () => get() !== null && get() === session;
  return {
    report: (patch) => mine() && applyReport(patch),
    peerEvent: (e) => mine() && onPeerEvent(e),
    sessionLost: () => mine() && scheduleAutoRejoin(get()!),
    watchStarted: (sharer, hasAudio) => mine() && onWatchStarted(sharer, hasAudio),
    watchDiagnostic: (sharer, state, detail) => mine() && onWatchDiagnostic(sharer, state, detail),
    watchEnded: (summary) => mine() && callQuality.watchEnded(summary),
    shareEnded: (summary) => mine() && callQuality.shareEnded(summary),
    seatMoved: (seat) => mine() && void applyPushedSeat(seat, clientId),
    sharePhase: (phase) => {
      const starting = store().screenShareStarting;
      if (mine() && starting) set({ screenShareStarting: { ...starting, phase } });
    },
    unload: () => {
      if (get() === session) session = null;
      set({ ...idleVoiceState });
    },
  };
}

function newSession(channelId: string): VoiceSession {
  let s: VoiceSession | null = null;
  s = new VoiceSession({
    channelId,
    userId: selfId(),
    muted: storedFlag(MUTED_KEY),
    deafened: storedFlag(DEAFENED_KEY),
    handlers: handlersFor(() => s),
  });
  videoSessionStarted(s);
  return s;
}

// ---------------------------------------------------------------------------
// Join, leave, move, rejoin

export interface JoinOptions {
  silent?: boolean;
  prevCallId?: string | null;
}

function errorState(channelId: string | null, err: unknown, fallback: string): Partial<VoiceFields> {
  const name = (err as { name?: string } | null)?.name;
  const message = err instanceof Error && err.message ? err.message : null;
  return {
    activeVoiceChannelId: channelId,
    connectionStatus: 'error',
    voiceError: name === 'UnsupportedError' ? catalog().voice.errors.unsupported : (message ?? fallback),
    voiceErrorDetail: errorDetailLine(err),
  };
}

/** Joins a voice channel (or moves there when already connected elsewhere). */
export async function joinVoiceChannel(channelId: string, o: JoinOptions = {}): Promise<void> {
  const s = store();
  if (s.connectionStatus === 'connecting') return;
  if (session && s.connectionStatus === 'connected') {
    if (session.channelId === channelId) return;
    return moveSeat({ target: channelId, cause: 'moved', silent: o.silent === true, asked: true });
  }
  const seq = ++joinSeq;
  owed = null;
  const sw = new JoinStopwatch();
  if (s.activeVoiceChannelId) await leaveVoiceChannel({ keepConnection: true, silent: true });
  else if (session) {
    session.dispose('stale');
    session = null;
  }
  if (leaving) await leaving.catch(() => undefined);
  if (seq !== joinSeq) return;

  set({ ...idleVoiceState, activeVoiceChannelId: channelId, connectionStatus: 'connecting', isMuted: storedFlag(MUTED_KEY) || storedFlag(DEAFENED_KEY), isDeafened: storedFlag(DEAFENED_KEY) });
  rosterAdd(channelId);
  callQuality.start(channelId);
  const current = newSession(channelId);
  session = current;
  try {
    await current.start(o.prevCallId ?? null, sw);
    if (seq !== joinSeq) return;
    if (!o.silent) sound('join');
  } catch (err) {
    if (seq !== joinSeq) return;
    rosterRemove(channelId);
    const name = (err as { name?: string } | null)?.name ?? 'Error';
    log.error(`joinVoiceChannel failed: ${name}: ${err instanceof Error ? err.message : String(err)}`);
    track('error', 'voice.join', err instanceof Error ? err.message : String(err), { outcome: 'failed', reason: 'joined', errorName: name, channelId, callId: current.callId }, { dedupe: false });
    current.dispose('failed');
    if (session === current) session = null;
    set({ ...idleVoiceState, ...errorState(channelId, err, catalog().voice.errors.joinFailed), voicePeers: [] });
  }
}

export interface LeaveOptions {
  keepConnection?: boolean;
  silent?: boolean;
  endReason?: string;
  endedBy?: 'system' | 'person';
}

/** Leaves the current channel. */
export async function leaveVoiceChannel(o: LeaveOptions = {}): Promise<void> {
  const channelId = store().activeVoiceChannelId;
  if (!channelId) return;
  if (!o.keepConnection) {
    joinSeq++;
    owed = null;
    stopAutoRejoin();
    session?.endMediaForLeave();
    callQuality.leave(o.silent === true);
  }
  if (!o.silent) sound('leave');
  const s = session;
  session = null;
  s?.sayGoodbye();
  const request = leaveVoice(channelId).catch((err) => log.warn('leave request failed:', err));
  leaving = request.finally(() => {
    if (leaving === request) leaving = null;
  });
  if (o.keepConnection) await withTimeout(request, LEAVE_TIMEOUT_MS);
  s?.dispose(o.endReason ?? 'leave', o.endedBy ?? 'person');
  forgetWatches();
  rosterRemove(channelId);
  set({ ...idleVoiceState });
}

function withTimeout(p: Promise<unknown>, ms: number): Promise<unknown> {
  let t: ReturnType<typeof setTimeout> | undefined;
  return Promise.race([p, new Promise((r) => (t = setTimeout(r, ms)))]).finally(() => clearTimeout(t));
}

/** What the user had in a session, carried into the next seat or session. */
interface Snapshot {
  muted: boolean;
  deafened: boolean;
  video: { watched: string[]; camera: boolean };
  share: ShareHandoff | null;
}

function takeSnapshot(current: VoiceSession | null): Snapshot {
  return {
    muted: current?.muted ?? storedFlag(MUTED_KEY),
    deafened: current?.deafened ?? storedFlag(DEAFENED_KEY),
    video: videoSnapshot(),
    share: current?.extractShareHandoff() ?? null,
  };
}

async function restoreSnapshot(current: VoiceSession, snap: Snapshot, cause: string): Promise<void> {
  if (snap.deafened !== current.deafened) current.toggleDeafen(!snap.deafened);
  else if (!snap.deafened && snap.muted !== current.muted) await current.toggleMute(!snap.muted);
  restoreVideo(snap.video);
  if (!snap.share) return;
  await current.resumeShareHandoff(snap.share).catch((err) => {
    log.error(`share resume after ${cause === 'rejoin' ? 'rejoin' : 'move'} failed:`, err);
    track('error', 'stream.move.resume_failed', err instanceof Error ? err.message : String(err), { cause }, { dedupe: false });
  });
}

interface MoveAsk {
  target?: string;
  seat?: Seat;
  cause: string;
  silent: boolean;
  asked?: boolean;
  rebuild?: boolean;
}

async function moveSeat(m: MoveAsk): Promise<void> {
  const current = session;
  if (!current) return;
  const seq = ++joinSeq;
  const from = current.channelId;
  const target = m.seat?.channelId ?? m.target ?? from;
  if (target !== from) {
    set({ activeVoiceChannelId: target, connectionStatus: 'connecting', voiceError: null, voiceErrorDetail: null, transportError: null });
    if (m.asked) {
      rosterRemove(from);
      rosterAdd(target);
    }
  }
  if (m.cause !== 'moved') suppressSounds();
  const snap = takeSnapshot(current);
  try {
    const moved = m.seat ? await current.applySeat(m.seat, m.rebuild ? { rebuild: true } : {}) : await current.moveTo(target);
    if (seq !== joinSeq) {
      dropShareHandoff(snap.share);
      return;
    }
    if (target !== from) {
      // the visit to the new channel is a call-quality record of its own
      callQuality.start(target);
      if (!m.silent) sound('join');
    }
    // a native share on the same seat never stopped; a browser capture was taken out and goes on
    if (!moved && snap.share?.kind === 'native') snap.share = null;
    await restoreSnapshot(current, snap, m.cause);
  } catch (err) {
    dropShareHandoff(snap.share);
    if (seq !== joinSeq) return;
    if (m.asked && target !== from) {
      rosterRemove(target);
      rosterAdd(from);
    }
    seatFailed(current, m.cause, err, { from, target });
  }
}

/** A seat the session could not take: the error shows on the session's channel and the rejoin rules run. */
function seatFailed(current: VoiceSession, cause: string, err: unknown, where: { from: string; target: string }): void {
  log.error(`takeSeat failed (${cause}):`, err);
  track('error', 'voice.join', err instanceof Error ? err.message : String(err), { outcome: 'failed', reason: cause, ...where, channelId: where.target }, { dedupe: false });
  set({ ...errorState(current.channelId, err, catalog().voice.errors.moveFailed) });
  scheduleAutoRejoin(current);
}

/** Moves to another channel quietly. */
export async function moveVoiceChannel(channelId: string): Promise<void> {
  const s = store();
  if (!s.activeVoiceChannelId || s.activeVoiceChannelId === channelId) return;
  if (session && s.connectionStatus === 'connected') return moveSeat({ target: channelId, cause: 'moved', silent: true });
  await rejoinInto(channelId, true);
}

/** Leaves and joins the same channel again. */
export async function rejoinVoiceChannel(o: { silent?: boolean } = {}): Promise<void> {
  const channelId = store().activeVoiceChannelId;
  if (!channelId) return;
  await rejoinInto(channelId, o.silent === true);
}

async function rejoinInto(channelId: string, silent: boolean): Promise<void> {
  suppressSounds();
  callQuality.reconnect();
  const prevCallId = session?.callId ?? null;
  // a rejoin after failed ones still owes the user what the last session had
  const snap = session ? takeSnapshot(session) : (owed ?? takeSnapshot(null));
  owed = null;
  await leaveVoiceChannel({ keepConnection: true, silent, endReason: 'rejoin', endedBy: 'system' });
  await joinVoiceChannel(channelId, { silent: true, prevCallId });
  const current = session;
  if (store().connectionStatus === 'connected' && current) await restoreSnapshot(current, snap, 'rejoin');
  else {
    // a capture is never kept running for a share that is not on
    dropShareHandoff(snap.share);
    if (store().connectionStatus === 'error') owed = { ...snap, share: snap.share?.kind === 'native' ? snap.share : null };
  }
}

/** A seat the service pushed (hub `voice.moved`) or the node handed over. */
export async function applyPushedSeat(seat: Seat, client: string): Promise<void> {
  if (client !== clientId || !session) return;
  if (seat.region) {
    const movedBy = seat.movedBy && seat.movedBy !== selfId() ? seat.peers.find((p) => p.userId === seat.movedBy) : undefined;
    set({ roomRegion: seat.region, ...(movedBy ? { roomRegionMovedBy: { name: movedBy.displayName, at: Date.now() } } : {}) });
  }
  await moveSeat({ seat, cause: seat.cause, silent: seat.cause !== 'moved' });
}

/** After the hub came back: follows our seat when it moved meanwhile. */
export async function checkSeatAfterLobbyReturn(): Promise<void> {
  const current = session;
  if (!current || store().connectionStatus !== 'connected') return;
  try {
    const seat = await current.findSeat();
    if (!seat || current !== session || current.isSeatedAt(seat)) return;
    await moveSeat({ seat, cause: seat.cause, silent: seat.cause !== 'moved' });
  } catch (err) {
    log.warn('seat check after the lobby returned failed:', err);
  }
}

/** Rebuilds the session on a fresh seat (the router's capabilities changed under the device). */
export async function rebuildVoiceSession(): Promise<void> {
  const current = session;
  if (!current) return;
  const seq = joinSeq;
  set({ connectionStatus: 'connecting' });
  let seat: Seat | null;
  try {
    seat = await current.findSeat();
  } catch (err) {
    if (current === session && seq === joinSeq) seatFailed(current, 'rebuilt', err, { from: current.channelId, target: current.channelId });
    return;
  }
  if (seat && current === session) await moveSeat({ seat, cause: 'rebuilt', silent: true, rebuild: true });
}

/** Ends everything without a leave request (sign-out and update teardowns). */
export function cleanupVoice(): void {
  joinSeq++;
  owed = null;
  stopAutoRejoin();
  const s = session;
  session = null;
  s?.sayGoodbye();
  s?.dispose('disposed', 'person');
  callQuality.discard();
  forgetWatches();
  rosterRemove(store().activeVoiceChannelId);
  set({ ...idleVoiceState });
}

function endLocally(reason: 'displaced' | 'away'): void {
  joinSeq++;
  owed = null;
  stopAutoRejoin();
  sound('leave');
  const s = session;
  session = null;
  s?.dispose(reason, 'system');
  callQuality.endLocally();
  rosterRemove(store().activeVoiceChannelId);
  set({ ...idleVoiceState });
}

// ---------------------------------------------------------------------------
// Auto-rejoin

function stopAutoRejoin(): void {
  if (rejoinTimer) clearTimeout(rejoinTimer);
  rejoinTimer = null;
  rejoinTries = 0;
  mediaLessRun = 0;
}

/** After a lost session (or a failed rejoin, which never carried media), the next try. */
function scheduleAutoRejoin(lost: VoiceSession | null): void {
  if (rejoinTimer) return;
  const s = store();
  if (s.connectionStatus !== 'error' || !s.activeVoiceChannelId) return;
  if (lost?.carriedMedia) {
    rejoinTries = 0;
    mediaLessRun = 0;
  } else if (++mediaLessRun >= 3) {
    log.warn(`auto-rejoin stopped: ${mediaLessRun} sessions in a row never connected their media`);
    set({ transportError: catalog().voice.errors.timedOut });
    return;
  }
  const delay = rejoinTries === 0 ? 0 : Math.min(2_500 * 2 ** (rejoinTries - 1), 30_000);
  rejoinTimer = setTimeout(() => void autoRejoin(), delay);
}

async function autoRejoin(): Promise<void> {
  const seq = joinSeq;
  let verdict: 'displaced' | 'away' | null = null;
  try {
    const found = await findSeat();
    if ('displaced' in found) verdict = 'displaced';
    else if ('none' in found && !session?.linkOpen) verdict = 'away';
  } catch (err) {
    log.warn('seat check before the rejoin failed:', err);
  }
  rejoinTimer = null;
  if (seq !== joinSeq) return;
  if (store().connectionStatus !== 'error') {
    rejoinTries = 0;
    mediaLessRun = 0;
    return;
  }
  if (verdict) {
    endLocally(verdict);
    return;
  }
  rejoinTries++;
  await rejoinVoiceChannel({ silent: true });
  if (store().connectionStatus === 'error') scheduleAutoRejoin(null);
}

// ---------------------------------------------------------------------------
// Mute, deafen, devices

export async function toggleMute(by?: string): Promise<void> {
  const s = store();
  const unmute = s.isMuted;
  sound(unmute ? 'unmute' : 'mute');
  writeKey(MUTED_KEY, String(!unmute));
  if (unmute) writeKey(DEAFENED_KEY, 'false');
  if (!session) {
    set({ isMuted: !unmute, ...(unmute ? { isDeafened: false } : {}) });
    return;
  }
  await session.toggleMute(unmute, by);
  // the unmute could not take the microphone: say why
  const health = store().micHealth;
  if (unmute && store().isMuted && health?.status === 'unavailable') {
    useCaptureFaultStore.getState().reportCaptureFault('microphone', Object.assign(new Error(health.message), { name: health.errorName }));
  }
}

export function toggleDeafen(by?: string): void {
  const s = store();
  const hear = s.isDeafened;
  sound(hear ? 'unmute' : 'mute');
  if (session) session.toggleDeafen(hear, by);
  else set({ isDeafened: !hear, isMuted: !hear ? true : s.isMuted });
  const after = store();
  writeKey(DEAFENED_KEY, String(after.isDeafened));
  writeKey(MUTED_KEY, String(after.isMuted));
}

/** The receive side's voice figures (round trip, jitter buffer, playout, output latency); null outside a session. */
export function getVoiceStats(): Promise<VoiceStats | null> {
  return session?.voiceStats() ?? Promise.resolve(null);
}

/** Takes the microphone again ("Retry mic"); once it works the user's own mute choice applies again. */
export async function retryMic(): Promise<boolean> {
  const current = session;
  if (!current) return false;
  const ok = await current.retryMic();
  if (ok && current === session && current.muted && !storedFlag(MUTED_KEY) && !storedFlag(DEAFENED_KEY)) await current.toggleMute(true);
  return ok;
}

/** A person's playback volume (0..2): stored, applied to their voice, shown in the call's roster. */
export function setPeerVolume(userId: string, volume: number): void {
  const v = Math.min(2, Math.max(0, volume));
  writeKey(PEER_VOLUME_KEY(userId), String(v));
  session?.setPeerVolume(userId, v);
  updatePeer(userId, (p) => ({ ...p, volume: v }));
}

export async function switchRoomRegion(region: string): Promise<void> {
  const channelId = store().activeVoiceChannelId;
  if (!channelId) return;
  try {
    await switchRoomRegionCall(channelId, region);
  } catch (err) {
    log.warn('region switch failed:', err);
    throw new Error(catalog().voice.errors.regionFailed, { cause: err });
  }
}

// ---------------------------------------------------------------------------
// Hub events

type Rec = Record<string, unknown>;

/** The hub's voice events (`voice.moved`, `voice.out`, `call.moved`). */
/** The hub's `voice.moved`: the service moved the user's seat (to this page or another of theirs). */
export function onVoiceMoved(d: Rec): void {
  const seat = parseSeat(d.seat);
  if (!seat || isChannelRemoved(seat.channelId)) return;
  void applyPushedSeat(seat, typeof d.client === 'string' ? d.client : '');
}

/** The hub's `voice.out`: the user was taken out of the call. */
export function onVoiceOut(d: Rec): void {
  const ch = typeof d.channel === 'string' ? d.channel : null;
  const active = store().activeVoiceChannelId;
  if (!active || (ch && ch !== active)) return;
  void leaveVoiceChannel({ endedBy: 'system' });
}

/** The hub's `call.moved` {from, to}: the seat follows the call to its new channel. */
export function onVoiceCallMoved(d: Rec): void {
  const from = typeof d.from === 'string' ? d.from : null;
  const to = typeof d.to === 'string' ? d.to : null;
  if (from && to && store().activeVoiceChannelId === from) moveVoiceChannel(to).catch((err) => log.warn('call.moved failed:', err));
}

/**
 * The microphone level for the settings meter: the session's own worklet while
 * in a call, else a graph of its own. Answers a stop function.
 */
export function watchMicLevel(deviceId: string | null, listener: (db: number, open: boolean) => void, onError: (err: unknown) => void): () => void {
  // An open meter follows the call: it moves onto a session that starts and
  // back onto its own graph when the call ends, so it never holds a
  // microphone or a worklet beside the call's.
  let owner: VoiceSession | null = null;
  let stop: (() => void) | null = null;
  const pick = () => {
    const s = session;
    if (stop && owner === s) return;
    const fromSession = s?.watchMicLevel(listener) ?? null;
    if (!fromSession && stop && owner === null) return;
    stop?.();
    owner = fromSession ? s : null;
    stop = fromSession ?? meterMicAlone(deviceId, listener, onError);
  };
  pick();
  const unfollow = useVoiceStore.subscribe(pick);
  return () => {
    unfollow();
    stop?.();
    stop = null;
  };
}

// ---------------------------------------------------------------------------
// The own screen share (native capture on the desktop)

const SHARE_ERROR_MS = 6_000;
const shareLog = createLogger('NativeCapture');

/** Starts a native screen share of a capture target in the current voice session. */
export async function startNativeCapture(targetId: string, fps = 60, poster: string | null = null): Promise<void> {
  const s = store();
  const current = session;
  if (!current || !s.activeVoiceChannelId || s.isScreenSharing || s.screenShareStarting || current.screenSender.isStarting || !canCaptureScreen) return;
  set({ screenShareStarting: { phase: 'connecting', poster, targetId }, voiceError: null });
  try {
    await current.screenSender.startNative(targetId, fps);
  } catch (err) {
    shareLog.error('startNativeCapture failed:', err);
    // only the browser's capture errors are faults; the native path's failures keep their own line
    useCaptureFaultStore.getState().reportCaptureFault('screen', err);
    const text = catalog().voice.errors.streamStart;
    set({ voiceError: text });
    setTimeout(() => {
      if (store().voiceError === text) set({ voiceError: null });
    }, SHARE_ERROR_MS);
  } finally {
    const after = store();
    if (!after.isScreenSharing && after.screenShareStarting?.targetId === targetId) set({ screenShareStarting: null });
  }
}

/** Switches the running native share to another capture target. */
export async function switchNativeCaptureTarget(targetId: string, poster?: string | null): Promise<void> {
  if (!session || !canCaptureScreen || !session.screenSender.isNativeSharing) return;
  try {
    await session.screenSender.switchNativeTarget(targetId);
    if (poster !== undefined) set({ screenSharePoster: poster });
  } catch (err) {
    shareLog.error('switchNativeCaptureTarget failed:', err);
  }
}

/** Stops the own screen share. */
export async function stopScreenShare(): Promise<void> {
  if (await stopBrowserShare('user')) return;
  await session?.screenSender.stop('user');
}

/** The own native share's preview (decoded from the preview channel). */
export async function enableNativePreview(): Promise<void> {
  await session?.screenSender.enablePreview();
}
export async function disableNativePreview(): Promise<void> {
  await session?.screenSender.disablePreview();
}
export function getNativePreviewStream(): MediaStream | null {
  return session?.screenSender.preview.getStream() ?? null;
}

/** The current call's microphone track and keys, or null (for the audio watch). */
export function currentMicTrack(): { track: MediaStreamTrack | null; channelId: string; callId: string } | null {
  return session ? { track: session.micTrack, channelId: session.channelId, callId: session.callId } : null;
}

/** The current call's keys and place with its receive statistics (quality windows), or null. */
export async function getReceiveStats(): Promise<{ channelId: string; callId: string; node: string; region: string | null; report: RTCStatsReport; owners: Map<string, string> } | null> {
  const s = session;
  const stats = s ? await s.receiveStats() : null;
  if (!s || !stats) return null;
  return { channelId: s.channelId, callId: s.callId, ...s.seatPlace, ...stats };
}

/** The own share's statistics, or null. */
export async function getSelfStats(): Promise<SelfStats | null> {
  return session ? session.screenSender.getSelfStats() : null;
}

bindVideo(() => session, rebuildVoiceSession);

/** The roster's count of the own share's watchers goes to the native encoder. */
useVoiceStore.subscribe((s) => {
  const me = selfId();
  if (!session || !me || !s.isNativeCapture) return;
  session.screenSender.reportWatcherCount(s.streamWatchers[me]?.length ?? 0);
});
