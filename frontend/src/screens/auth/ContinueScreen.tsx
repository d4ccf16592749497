// The browser side of the hand-off: the signed-in user confirms, the service
// issues a one-time code for the app's challenge, and the tab opens the app's
// "tolva://continue" link with it.
import { useState } from 'react';
import { useNavigate, useSearch } from '@tanstack/react-router';
import { issueHandoff } from '../../lib/api/endpoints';
import { errorText } from '../../lib/api/errors';
import { isHandoffValue, readPendingContinue, removePendingContinue, storePendingContinue } from '../../lib/auth/handoff';
import { useCatalog } from '../../lib/i18n/locale';
import { useAuthStore } from '../../lib/stores/authStore';
import { Avatar } from '../../ui/Avatar';
import { NoticeBox } from '../../ui/Bits';
import { Button } from '../../ui/Button';

type Phase = 'asking' | 'sending' | 'opened';

/** Where the browser goes to give the code to the app. */
export function continueLink(code: string, state: string): string {
  return `tolva://continue?code=${encodeURIComponent(code)}&state=${encodeURIComponent(state)}`;
}

export function ContinueScreen() {
  const t = useCatalog();
  const navigate = useNavigate();
  const search = useSearch({ strict: false }) as { challenge?: string; state?: string };
  const [fromStorage] = useState(() => readPendingContinue());
  const target =
    isHandoffValue(search.challenge) && isHandoffValue(search.state) ? { challenge: search.challenge, state: search.state } : fromStorage;
  const token = useAuthStore((s) => s.token);
  const nickname = useAuthStore((s) => s.nickname);
  const avatarUrl = useAuthStore((s) => s.avatarUrl);
  const avatarColor = useAuthStore((s) => s.avatarColor);
  const [phase, setPhase] = useState<Phase>('asking');
  const [error, setError] = useState('');

  let body;
  if (!target) {
    body = <p data-continue="bad">{t.auth.continue.badLink}</p>;
  } else if (!token) {
    body = (
      <>
        <p data-continue="sign-in-first">{t.auth.continue.signInFirst}</p>
        <Button
          full
          onClick={() => {
            storePendingContinue(target.challenge, target.state);
            void navigate({ to: '/login', replace: true });
          }}
        >
          {t.auth.signIn}
        </Button>
      </>
    );
  } else if (phase === 'opened') {
    body = <p data-continue="opened">{t.auth.continue.opened}</p>;
  } else {
    const confirm = async () => {
      setPhase('sending');
      setError('');
      try {
        const code = await issueHandoff(target.challenge);
        removePendingContinue();
        window.location.href = continueLink(code, target.state);
        setPhase('opened');
      } catch (err) {
        setError(errorText(err));
        setPhase('asking');
      }
    };
    body = (
      <>
        <Avatar name={nickname ?? ''} src={avatarUrl} colour={avatarColor ?? undefined} size="lg" />
        <p data-continue="asking">{t.auth.continue.asking(nickname ?? '')}</p>
        {error && <NoticeBox>{error}</NoticeBox>}
        <Button full loading={phase === 'sending'} onClick={() => void confirm()} data-continue-confirm>
          {t.auth.continue.confirm}
        </Button>
        <Button
          full
          variant="ghost"
          onClick={() => {
            removePendingContinue();
            void navigate({ to: '/', replace: true });
          }}
        >
          {t.auth.continue.notNow}
        </Button>
      </>
    );
  }
  return (
    <main className="flex h-full items-center justify-center bg-bg p-6 text-on">
      <div className="flex w-full max-w-[24rem] flex-col items-center gap-4">
        <span className="wordmark text-display font-semibold tracking-tight text-primary">tolva</span>
        <p className="text-body text-soft">{t.auth.continue.subtitle}</p>
        {body}
      </div>
    </main>
  );
}
