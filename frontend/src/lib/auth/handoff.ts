// The browser-to-desktop hand-off. The desktop side makes a verifier and a
// state and opens the web front end's "/continue" page with the verifier's
// challenge; the browser side asks the service for a one-time code bound to
// that challenge and sends it back as "tolva://continue?code=…&state=…"; the
// desktop side redeems the code with its verifier.
import { create } from 'zustand';
import { createLogger } from '../log/logger';
import { readKey, writeKey } from '../stores/storage';
import { useAuthStore } from '../stores/authStore';
import { WEB_APP_URL } from './config';

const log = createLogger('Auth', { persistFrom: 'warn', remoteFrom: 'info' });

export const PENDING_CONTINUE_KEY = 'pendingContinue';
export const PENDING_CONTINUE_TTL_MS = 15 * 60_000;

const HANDOFF_VALUE = /^[A-Za-z0-9_-]{43}$/;

/** A code, state, challenge or verifier: 43 characters of base64url. */
export function isHandoffValue(v: unknown): v is string {
  return typeof v === 'string' && HANDOFF_VALUE.test(v);
}

function base64Url(bytes: Uint8Array): string {
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** 32 random bytes in base64url without padding. */
export function randomHandoffValue(): string {
  return base64Url(crypto.getRandomValues(new Uint8Array(32)));
}

/** The base64url SHA-256 of the verifier's text. */
export async function challengeFor(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}

// ---------------------------------------------------------------------------
// Browser side: the pending hand-off kept across the sign-in

export interface PendingContinue {
  challenge: string;
  state: string;
  at: number;
}

export function storePendingContinue(challenge: string, state: string, now = Date.now()): void {
  writeKey(PENDING_CONTINUE_KEY, JSON.stringify({ challenge, state, at: now }));
}

export function removePendingContinue(): void {
  writeKey(PENDING_CONTINUE_KEY, null);
}

/** The valid pending hand-off, or null (an invalid or expired record is removed). */
export function readPendingContinue(now = Date.now()): PendingContinue | null {
  const raw = readKey(PENDING_CONTINUE_KEY);
  if (raw === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    v = null;
  }
  const r = v as Partial<PendingContinue> | null;
  if (
    r && typeof r === 'object' && isHandoffValue(r.challenge) && isHandoffValue(r.state) &&
    typeof r.at === 'number' && Number.isFinite(r.at) && now - r.at <= PENDING_CONTINUE_TTL_MS && r.at <= now
  ) {
    return { challenge: r.challenge, state: r.state, at: r.at };
  }
  removePendingContinue();
  return null;
}

// ---------------------------------------------------------------------------
// Desktop side

export type HandoffPhase = 'idle' | 'waiting' | 'failed';

export interface HandoffState {
  phase: HandoffPhase;
  setPhase: (p: HandoffPhase) => void;
}

export const useHandoffStore = create<HandoffState>()((set) => ({
  phase: 'idle',
  setPhase: (phase) => set({ phase }),
}));

interface Started {
  verifier: string;
  state: string;
}
let started: Started | null = null;

export interface HandoffDeps {
  /** Opens an outside address (the system browser inside the shell). */
  open: (url: string) => void | Promise<void>;
  /** Redeems the code with the verifier (signs in on success). */
  redeem: (code: string, verifier: string) => Promise<unknown>;
  /** Navigates to "/" replacing the entry. */
  home: () => void;
}

let deps: HandoffDeps | null = null;

export function configureHandoff(d: HandoffDeps): void {
  deps = d;
}

/** Opens the browser's "/continue" page for a new hand-off. */
export async function startHandoff(): Promise<void> {
  const verifier = randomHandoffValue();
  const state = randomHandoffValue();
  started = { verifier, state };
  useHandoffStore.getState().setPhase('waiting');
  const challenge = await challengeFor(verifier);
  const url = `${WEB_APP_URL}/continue?challenge=${challenge}&state=${state}`;
  try {
    await deps?.open(url);
  } catch (err) {
    log.warn('could not open the browser for the hand-off:', err);
  }
}

/** A deep link: "tolva://continue" (optionally with "/") and a query of `code` and `state`. */
export async function handleContinueLink(url: string): Promise<void> {
  const m = /^tolva:\/\/continue\/?\?(.*)$/.exec(url);
  if (!m) return;
  const q = new URLSearchParams(m[1]);
  await continueWithCode(q.get('code'), q.get('state'));
}

/** Redeems a continue link's code when it answers the hand-off this app started. */
export async function continueWithCode(code: string | null, state: string | null): Promise<void> {
  if (!isHandoffValue(code) || !isHandoffValue(state)) return;
  if (useAuthStore.getState().token) return;
  const mine = started;
  if (!mine || mine.state !== state) {
    log.warn('a continue link arrived for a hand-off this app did not start');
    useHandoffStore.getState().setPhase('failed');
    return;
  }
  try {
    await deps?.redeem(code, mine.verifier);
  } catch (err) {
    log.warn('the hand-off code was refused:', err);
    useHandoffStore.getState().setPhase('failed');
    return;
  }
  if (started === mine) started = null;
  useHandoffStore.getState().setPhase('idle');
  deps?.home();
}

export function resetHandoffForTests(): void {
  started = null;
  deps = null;
  useHandoffStore.setState({ phase: 'idle' });
}
