// Password reset: ask for a code by e-mail, then set a new password with it.
import { useState, type FormEvent } from 'react';
import { Link, useNavigate } from '@tanstack/react-router';
import { forgotPassword } from '../../lib/api/endpoints';
import { errorText } from '../../lib/api/errors';
import { emailText, passwordText } from '../../lib/auth/fields';
import { resetPassword } from '../../lib/auth/session';
import { useCatalog } from '../../lib/i18n/locale';
import { NoticeBox } from '../../ui/Bits';
import { Button, TextButton } from '../../ui/Button';
import { TextField } from '../../ui/TextField';

export function ForgotPasswordScreen() {
  const t = useCatalog();
  const navigate = useNavigate();
  const [step, setStep] = useState<'email' | 'code'>('email');
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const mismatch = confirm !== '' && password !== confirm;

  const sendCode = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || email.trim() === '' || emailText(email, t)) return;
    setBusy(true);
    setError('');
    try {
      await forgotPassword(email.trim());
      setStep('code');
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const reset = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || password !== confirm || password.length < 8) return;
    setBusy(true);
    setError('');
    try {
      await resetPassword(email.trim(), code.trim().toUpperCase(), password);
      void navigate({ to: '/', replace: true });
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <main className="flex h-full items-center justify-center bg-bg p-6 text-on" data-forgot={step}>
      <div className="flex w-full max-w-[24rem] flex-col gap-4">
        <span className="wordmark text-display font-semibold tracking-tight text-primary">tolva</span>
        <p className="text-body text-soft">{t.auth.forgot.subtitle[step]}</p>
        {error && <NoticeBox><span data-forgot-error>{error}</span></NoticeBox>}
        {step === 'email' ? (
          <form className="flex flex-col gap-3" onSubmit={sendCode}>
            <TextField label={t.auth.forgot.emailAddress} type="email" value={email} onChange={(e) => setEmail(e.target.value)} error={emailText(email, t) || null} name="email" />
            <Button type="submit" full loading={busy}>{t.auth.forgot.sendCode}</Button>
          </form>
        ) : (
          <form className="flex flex-col gap-3" onSubmit={reset}>
            <p className="text-caption text-soft">{t.auth.forgot.codeSent(email.trim())}</p>
            <TextField label={t.auth.forgot.resetCode} value={code} maxLength={6} onChange={(e) => setCode(e.target.value.toUpperCase())} name="code" autoComplete="one-time-code" />
            <TextField label={t.auth.forgot.newPassword} type="password" value={password} onChange={(e) => setPassword(e.target.value)} error={passwordText(password, t) || null} name="new-password" autoComplete="new-password" />
            <TextField label={t.auth.forgot.confirmNewPassword} type="password" value={confirm} onChange={(e) => setConfirm(e.target.value)} error={mismatch ? t.auth.forgot.mismatch : null} name="confirm-password" autoComplete="new-password" />
            <Button type="submit" full loading={busy} disabled={mismatch}>{t.auth.forgot.resetPassword}</Button>
            <TextButton
              onClick={() => {
                setStep('email');
                setCode('');
                setError('');
              }}
            >
              {t.auth.forgot.noCode}
            </TextButton>
          </form>
        )}
        <p className="text-caption text-soft">
          {t.auth.forgot.rememberedIt(<Link to="/login" search={{ mode: 'signin' }} className="text-primary">{t.auth.signIn}</Link>)}
        </p>
      </div>
    </main>
  );
}
