// The join screen ("/invite"): previews the server or call of the pending
// invite (else the page's "code" parameter) and joins only when asked to.
import { markLatestSeen } from '../../lib/whatsNew/whatsNew';
import { useCallback, useEffect, useState } from 'react';
import { acceptTerms, getCallLinkPreview, getInvitePreview, joinServer } from '../../lib/api/endpoints';
import { usernameProblem } from '../../lib/auth/fields';
import { createGuestAccount } from '../../lib/auth/session';
import { loadTerms } from '../../lib/auth/terms';
import { TermsDialog } from '../auth/TermsDialog';
import { errorText } from '../../lib/api/errors';
import { useCatalog } from '../../lib/i18n/locale';
import { inDesktopShell } from '../../lib/platform/platform';
import { createLogger } from '../../lib/log/logger';
import { useAppStore } from '../../lib/stores/appStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { useServerStore } from '../../lib/stores/serverStore';
import type { Server } from '../../lib/stores/types';
import { trackOnboardingStep } from '../../lib/telemetry/telemetry';
import { inviteErrorClass, isCallLinkCode, openInviteInApp, type InviteErrorClass } from '../../lib/invites/invites';

const log = createLogger('Invites');

interface Face {
  nickname?: string;
  avatarUrl?: string | null;
}
interface ServerPreview {
  name?: string;
  iconUrl?: string | null;
  memberCount?: number;
  members?: Face[];
}
interface CallPreview {
  inCall?: Face[];
  serverName?: string | null;
  channelName?: string | null;
  serverIconUrl?: string | null;
}

type Load<T> = { state: 'loading' } | { state: 'ok'; data: T } | { state: 'failed'; problem: InviteErrorClass };

/** The code the screen is about: the pending invite, else "?code=". */
export function inviteScreenCode(pending: string | null, search: string): string | null {
  if (pending) return pending;
  const c = new URLSearchParams(search).get('code');
  return c && /^[A-Za-z0-9]+$/.test(c) ? c : null;
}

function goHome(): void {
  useAppStore.getState().setPendingInviteCode(null);
  window.history.pushState(null, '', '/');
  window.dispatchEvent(new PopStateEvent('popstate'));
}

function returnPath(): string {
  const s = useServerStore.getState();
  if (s.activeServerId && s.activeChannelId) return `/servers/${encodeURIComponent(s.activeServerId)}/${encodeURIComponent(s.activeChannelId)}`;
  if (s.activeServerId) return `/servers/${encodeURIComponent(s.activeServerId)}`;
  if (s.activeChannelId) return `/dm/${encodeURIComponent(s.activeChannelId)}`;
  return '/';
}

export function InviteScreen() {
  const t = useCatalog();
  const pending = useAppStore((s) => s.pendingInviteCode);
  const signedIn = useAuthStore((s) => s.token !== null);
  const code = inviteScreenCode(pending, window.location.search);
  const call = code !== null && isCallLinkCode(code);
  const [load, setLoad] = useState<Load<ServerPreview | CallPreview>>({ state: 'loading' });
  const [joining, setJoining] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [terms, setTerms] = useState<{ html: string; answer: (ok: boolean) => void } | null>(null);

  const fetchPreview = useCallback(() => {
    if (code === null) return () => undefined;
    let current = true;
    setLoad({ state: 'loading' });
    const ask = call ? getCallLinkPreview(code) : getInvitePreview(code);
    ask.then(
      (data) => {
        if (!current) return;
        const signedInNow = useAuthStore.getState().token !== null;
        trackOnboardingStep('invite-shown', call ? { call: true, signedIn: signedInNow } : { signedIn: signedInNow });
        setLoad({ state: 'ok', data: data as ServerPreview | CallPreview });
      },
      (err: unknown) => {
        if (!current) return;
        const problem = inviteErrorClass(err);
        trackOnboardingStep('invite-failed', call ? { call: true, problem } : { problem });
        setLoad({ state: 'failed', problem });
      },
    );
    return () => {
      current = false;
    };
  }, [code, call]);

  useEffect(() => fetchPreview(), [fetchPreview]);

  const askTerms = async (): Promise<boolean | string> => {
    let html: string;
    try {
      html = await loadTerms();
    } catch {
      return t.auth.termsFailed;
    }
    trackOnboardingStep('terms-shown', { form: 'invite' });
    const ok = await new Promise<boolean>((answer) => setTerms({ html, answer }));
    setTerms(null);
    if (ok) trackOnboardingStep('terms-accepted', { form: 'invite' });
    return ok;
  };

  const join = async (asGuest = false) => {
    if (code === null || joining) return;
    const nick = name.trim();
    if (asGuest && (nick === '' || nick.length > 32 || usernameProblem(nick) !== null)) return;
    setJoining(true);
    setFailure(null);
    const back = returnPath();
    try {
      if (asGuest) {
        const ok = await askTerms();
        if (ok !== true) {
          if (typeof ok === 'string') setFailure(ok);
          return;
        }
        await createGuestAccount(nick);
        await acceptTerms().catch(() => undefined);
      }
      if (call) {
        // the call link lands its server or conversation and joins the call once the page is back in the layout
        useAppStore.getState().setPendingInviteCode(null);
        window.history.pushState(null, '', back);
        window.dispatchEvent(new PopStateEvent('popstate'));
        const { takeCallLink } = await import('../../lib/calls/calls');
        await takeCallLink(code);
        return;
      }
      const server = (await joinServer(code)) as Partial<Server>;
      if (server && typeof server.id === 'string') {
        const s = useServerStore.getState();
        if (!s.servers.some((x) => x.id === server.id)) useServerStore.setState({ servers: [...s.servers, server as Server] });
      }
      useAppStore.getState().setPendingInviteCode(null);
      if (asGuest) markLatestSeen();
      window.history.pushState(null, '', back);
      window.dispatchEvent(new PopStateEvent('popstate'));
    } catch (err) {
      log.warn("couldn't join from an invite link:", { code });
      trackOnboardingStep('refused', { form: 'invite', status: (err as { status?: number }).status ?? null });
      setFailure(errorText(err));
    } finally {
      setJoining(false);
    }
  };

  const leave = (
    <button type="button" className="rounded-md bg-[var(--tolva-accent,#6b5bd6)] px-4 py-2 text-white" onClick={goHome}>
      {signedIn ? t.auth.landing.goToTolva : t.auth.landing.goToLogin}
    </button>
  );

  let body;
  if (code === null || (load.state === 'failed' && load.problem === 'invalid')) {
    body = (
      <>
        <h1 data-invite-state="invalid">{call ? t.auth.call.ended : t.auth.invite.invalid}</h1>
        {leave}
      </>
    );
  } else if (load.state === 'failed') {
    body = (
      <>
        <h1 data-invite-state="unreachable">{call ? t.auth.call.loadFailed : t.auth.invite.loadFailed}</h1>
        <button type="button" className="rounded-md border px-4 py-2" onClick={() => fetchPreview()}>
          {t.common.retry}
        </button>
      </>
    );
  } else if (load.state === 'loading') {
    body = <div data-invite-state="loading" className="h-24 w-64 animate-pulse rounded-lg bg-white/10" />;
  } else if (call) {
    const p = load.data as CallPreview;
    const people = (p.inCall ?? []).map((f) => f.nickname ?? t.auth.call.someone);
    const names =
      people.length === 0
        ? t.auth.call.firstIn
        : people.length === 1
          ? people[0]!
          : people.length <= 3
            ? people.slice(0, -1).join(t.auth.call.listComma) + t.auth.call.listAnd + people[people.length - 1]
            : people.slice(0, 3).join(t.auth.call.listComma) + t.auth.call.listAnd + t.auth.call.andMore(people.length - 3);
    const place = p.channelName && p.serverName ? t.auth.call.place(p.channelName, p.serverName) : (p.serverName ?? p.channelName ?? '');
    body = (
      <div data-invite-state="call">
        <h1>{t.auth.call.subtitle}</h1>
        <p>{people.length === 0 ? names : t.auth.call.inCall(names)}</p>
        <p>{place}</p>
        {signedIn && (
          <button
            type="button"
            data-invite-join-call
            disabled={joining}
            className="rounded-md bg-[var(--tolva-accent,#6b5bd6)] px-4 py-2 text-white disabled:opacity-50"
            onClick={() => void join(false)}
          >
            {t.auth.call.joinCall}
          </button>
        )}
      </div>
    );
  } else {
    const p = load.data as ServerPreview;
    const faces = (p.members ?? []).filter((m) => m.avatarUrl).slice(0, 5);
    body = (
      <div data-invite-state="server" className="flex flex-col items-center gap-3">
        <p>{t.auth.invite.subtitle}</p>
        {p.iconUrl ? <img src={p.iconUrl} alt="" className="h-16 w-16 rounded-2xl" /> : null}
        <h1 className="text-xl font-semibold" data-invite-name>
          {p.name}
        </h1>
        <p>{t.auth.invite.members(p.memberCount ?? 0)}</p>
        <div className="flex -space-x-2">
          {faces.map((m, i) => (
            <img key={i} src={m.avatarUrl ?? ''} alt={m.nickname ?? ''} className="h-8 w-8 rounded-full" />
          ))}
        </div>
        {signedIn ? (
          <button
            type="button"
            data-invite-join
            disabled={joining}
            className="rounded-md bg-[var(--tolva-accent,#6b5bd6)] px-4 py-2 text-white disabled:opacity-50"
            onClick={() => void join(false)}
          >
            {t.auth.invite.joinServer}
          </button>
        ) : (
          <form
            className="flex flex-col items-center gap-2"
            onSubmit={(e) => {
              e.preventDefault();
              void join(true);
            }}
          >
            <label className="flex flex-col gap-1">
              <span>{t.auth.pickUsername}</span>
              <input
                data-invite-name-field
                className="rounded-md border px-3 py-2 text-black"
                value={name}
                maxLength={32}
                autoComplete="off"
                onChange={(e) => setName(e.target.value)}
              />
              <span className="text-sm opacity-70">{t.auth.guestNumberHint}</span>
            </label>
            <button type="submit" data-invite-guest disabled={joining} className="rounded-md bg-[var(--tolva-accent,#6b5bd6)] px-4 py-2 text-white disabled:opacity-50">
              {t.auth.invite.joinAsGuest}
            </button>
          </form>
        )}
        {failure ? <p role="alert">{failure}</p> : null}
      </div>
    );
  }

  return (
    <main data-screen="invite" data-invite-code={code ?? ''} className="flex h-full flex-col items-center justify-center gap-4 p-6">
      {body}
      {!inDesktopShell && code !== null ? (
        <p>
          {t.auth.landing.haveApp(
            <button type="button" className="underline" onClick={() => openInviteInApp(code, true)}>
              {t.auth.landing.joinInApp}
            </button>,
          )}
        </p>
      ) : null}
      {!signedIn && code !== null ? (
        <p>
          {t.auth.landing.haveAccount(
            <a
              href="/login?mode=signin"
              onClick={() => useAppStore.getState().setPendingInviteCode(code)}
              className="underline"
            >
              {t.auth.signIn}
            </a>,
          )}
        </p>
      ) : null}
      {terms ? (
        <TermsDialog html={terms.html} acceptLabel={t.auth.invite.acceptAndJoin} onAccept={() => terms.answer(true)} onDecline={() => terms.answer(false)} />
      ) : null}
    </main>
  );
}
