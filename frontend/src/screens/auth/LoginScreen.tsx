// The sign-in page: the guest form (no mode), the sign-in form and the
// registration form, the terms step, and inside the desktop shell the line
// that hands the sign-in over to the browser.
import { markLatestSeen } from '../../lib/whatsNew/whatsNew';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Link, useNavigate, useSearch } from '@tanstack/react-router';
import { acceptTerms, checkUsername } from '../../lib/api/endpoints';
import { errorText } from '../../lib/api/errors';
import { emailText, passwordText, usernameProblem, usernameText } from '../../lib/auth/fields';
import { startHandoff, useHandoffStore } from '../../lib/auth/handoff';
import { destinationAfterSignIn } from '../../lib/auth/leave';
import { createGuestAccount, login, register } from '../../lib/auth/session';
import { loadTerms } from '../../lib/auth/terms';
import { useCatalog } from '../../lib/i18n/locale';
import { inDesktopShell, isIOSWeb } from '../../lib/platform/platform';
import { trackOnboardingStep } from '../../lib/telemetry/telemetry';
import { NoticeBox } from '../../ui/Bits';
import { Button, TextButton } from '../../ui/Button';
import { TextField } from '../../ui/TextField';
import { ConsentLine } from './ConsentLine';
import { TermsDialog } from './TermsDialog';

type Form = 'join' | 'signin' | 'register';

export const USERNAME_CHECK_MS = 450;

/** The form whose "form-shown" step was sent; leaving "/login" forgets it. */
let shownForm: Form | null = null;

function statusOf(err: unknown): number | null {
  const s = (err as { status?: unknown } | null)?.status;
  return typeof s === 'number' ? s : null;
}

/** Runs the terms step; resolves true when the user accepts. */
function useTermsStep(form: Form) {
  const t = useCatalog();
  const [html, setHtml] = useState<string | null>(null);
  const answer = useRef<((ok: boolean) => void) | null>(null);
  const ask = async (): Promise<boolean | string> => {
    let markup: string;
    try {
      markup = await loadTerms();
    } catch {
      return t.auth.termsFailed;
    }
    trackOnboardingStep('terms-shown', { form });
    setHtml(markup);
    const ok = await new Promise<boolean>((resolve) => (answer.current = resolve));
    setHtml(null);
    if (ok) trackOnboardingStep('terms-accepted', { form });
    return ok;
  };
  const close = (ok: boolean) => {
    answer.current?.(ok);
    answer.current = null;
  };
  return { html, ask, close };
}

export function LoginScreen() {
  const t = useCatalog();
  const navigate = useNavigate();
  const search = useSearch({ strict: false }) as { mode?: 'signin' | 'register' };
  const form: Form = search.mode ?? 'join';

  const [name, setName] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [taken, setTaken] = useState('');
  const [termsAccepted, setTermsAccepted] = useState(false);
  const check = useRef<{ timer: ReturnType<typeof setTimeout> | null; seq: number }>({ timer: null, seq: 0 });
  const terms = useTermsStep(form);
  const phase = useHandoffStore((s) => s.phase);
  const [tipDismissed, setTipDismissed] = useState(false);

  useEffect(() => () => {
    if (check.current.timer) clearTimeout(check.current.timer);
    shownForm = null;
  }, []);

  useEffect(() => {
    if (shownForm === form) return;
    shownForm = form;
    trackOnboardingStep('form-shown', { form });
  }, [form]);

  const switchTo = (next: Form) => {
    setName('');
    setEmail('');
    setPassword('');
    setError('');
    setTaken('');
    setTermsAccepted(false);
    void navigate({ to: '/login', search: next === 'join' ? {} : { mode: next }, replace: true });
  };

  const leave = () => {
    void navigate({ href: destinationAfterSignIn(), replace: true });
  };

  const refused = (err: unknown) => {
    setError(errorText(err));
    trackOnboardingStep('refused', { form, status: statusOf(err) });
  };

  const afterAccount = async () => {
    await acceptTerms().catch(() => undefined);
    markLatestSeen();
    leave();
  };

  const onName = (v: string) => {
    setName(v);
    if (form !== 'register') return;
    const c = check.current;
    if (c.timer) clearTimeout(c.timer);
    c.timer = null;
    const seq = ++c.seq;
    setTaken('');
    const trimmed = v.trim();
    if (trimmed === '' || usernameProblem(trimmed)) return;
    c.timer = setTimeout(() => {
      c.timer = null;
      checkUsername(trimmed).then(
        (text) => {
          if (check.current.seq === seq) setTaken(text);
        },
        () => undefined,
      );
    }, USERNAME_CHECK_MS);
  };

  const submitJoin = async (e: FormEvent) => {
    e.preventDefault();
    const trimmed = name.trim();
    if (busy || trimmed === '' || usernameProblem(trimmed)) return;
    setError('');
    const ok = await terms.ask();
    if (typeof ok === 'string') return setError(ok);
    if (!ok) return;
    setBusy(true);
    try {
      await createGuestAccount(trimmed);
      await afterAccount();
    } catch (err) {
      refused(err);
    } finally {
      setBusy(false);
    }
  };

  const submitSignIn = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setError('');
    setBusy(true);
    try {
      await login(name.trim(), password);
      leave();
    } catch (err) {
      refused(err);
    } finally {
      setBusy(false);
    }
  };

  const registerReady =
    name.trim() !== '' && !usernameProblem(name) && taken === '' && email.trim() !== '' && !emailText(email, t) && password.length >= 8;

  const submitRegister = async (e?: FormEvent, accepted = termsAccepted) => {
    e?.preventDefault();
    if (busy || !registerReady) return;
    setError('');
    if (!accepted) {
      const ok = await terms.ask();
      if (typeof ok === 'string') return setError(ok);
      if (!ok) return;
      setTermsAccepted(true);
      return submitRegister(undefined, true);
    }
    setBusy(true);
    try {
      await register(name.trim(), email.trim(), password);
      await afterAccount();
    } catch (err) {
      refused(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <main className="flex h-full items-center justify-center bg-bg p-6 text-on" data-login={form}>
      <div className="flex w-full max-w-[24rem] flex-col gap-4">
        <span className="wordmark text-display font-semibold tracking-tight text-primary">tolva</span>
        <p className="text-body text-soft">{t.auth.login.subtitle[form]}</p>
        {error && <NoticeBox>{<span data-login-error>{error}</span>}</NoticeBox>}

        {form === 'join' && (
          <form className="flex flex-col gap-3" onSubmit={submitJoin} data-form="join">
            <TextField label={t.auth.pickUsername} value={name} onChange={(e) => onName(e.target.value)} error={usernameText(name, t) || null} hint={t.auth.guestNumberHint} autoComplete="off" name="nickname" />
            <Button type="submit" full loading={busy} disabled={name.trim() === '' || !!usernameProblem(name)}>
              {t.auth.login.guestAccount}
            </Button>
            <p className="text-caption text-soft"><ConsentLine action={t.auth.consent.joining} /></p>
            <p className="text-caption text-soft">{t.auth.login.joinFooter}</p>
            <div className="flex gap-3">
              <TextButton onClick={() => switchTo('signin')} data-switch="signin">{t.auth.signIn}</TextButton>
              <TextButton onClick={() => switchTo('register')} data-switch="register">{t.auth.login.register}</TextButton>
            </div>
          </form>
        )}

        {form === 'signin' && (
          <form className="flex flex-col gap-3" onSubmit={submitSignIn} data-form="signin">
            <TextField label={t.auth.login.usernameOrEmail} value={name} onChange={(e) => setName(e.target.value)} autoComplete="username" name="username" />
            <TextField label={t.auth.login.password} type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="current-password" name="password" />
            <Link to="/forgot-password" className="text-caption text-primary">{t.auth.login.forgotPassword}</Link>
            <Button type="submit" full loading={busy}>{t.auth.signIn}</Button>
            <div className="flex gap-3">
              <TextButton onClick={() => switchTo('join')} data-switch="join">{t.auth.login.guestAccount}</TextButton>
              <TextButton onClick={() => switchTo('register')} data-switch="register">{t.auth.login.createAccount}</TextButton>
            </div>
          </form>
        )}

        {form === 'register' && (
          <form className="flex flex-col gap-3" onSubmit={(e) => void submitRegister(e)} data-form="register">
            <TextField label={t.auth.login.username} value={name} onChange={(e) => onName(e.target.value)} error={usernameText(name, t) || taken || null} autoComplete="username" name="username" />
            <TextField label={t.auth.login.email} type="email" value={email} onChange={(e) => setEmail(e.target.value)} error={emailText(email, t) || null} autoComplete="email" name="email" />
            <TextField label={t.auth.login.password} type="password" value={password} onChange={(e) => setPassword(e.target.value)} error={passwordText(password, t) || null} autoComplete="new-password" name="password" />
            <Button type="submit" full loading={busy} disabled={!registerReady}>{t.auth.login.createAccount}</Button>
            <p className="text-caption text-soft"><ConsentLine action={t.auth.consent.creatingAccount} /></p>
            <div className="flex gap-3">
              <TextButton onClick={() => switchTo('signin')} data-switch="signin">{t.auth.signIn}</TextButton>
              <TextButton onClick={() => switchTo('join')} data-switch="join">{t.auth.login.guestAccount}</TextButton>
            </div>
          </form>
        )}

        {inDesktopShell && (
          <div className="flex flex-col gap-2" data-handoff={phase}>
            {phase === 'waiting' && <p className="text-caption text-soft">{t.auth.handoff.waiting}</p>}
            {phase === 'failed' && <p className="text-caption text-danger">{t.auth.handoff.failed}</p>}
            <Button variant="secondary" full onClick={() => void startHandoff()}>
              {phase === 'idle' ? t.auth.handoff.continueFromBrowser : phase === 'waiting' ? t.auth.handoff.openAgain : t.auth.handoff.tryAgain}
            </Button>
          </div>
        )}

        {isIOSWeb && !tipDismissed && !window.matchMedia?.('(display-mode: standalone)').matches && (
          <div className="rounded-md bg-panel p-3 text-caption" data-ios-tip>
            <strong>{t.auth.login.installTitle}</strong>
            <p>{t.auth.login.iosTip}</p>
            <TextButton onClick={() => setTipDismissed(true)}>{t.common.close ?? '×'}</TextButton>
          </div>
        )}
      </div>
      <TermsDialog
        html={terms.html}
        acceptLabel={form === 'join' ? t.auth.login.acceptAndJoin : t.auth.login.acceptAndCreate}
        onAccept={() => terms.close(true)}
        onDecline={() => terms.close(false)}
      />
    </main>
  );
}
