// Feedback: a button that opens a dialog with the kind, a note and the
// application's version; sending goes to the service.
import { useRef, useState } from 'react';
import { errorText } from '../../lib/api/errors';
import { submitFeedback } from '../../lib/api/endpoints';
import { APP_VERSION } from '../../lib/config/settings';
import { useCatalog } from '../../lib/i18n/locale';
import { surface } from '../../lib/platform/platform';
import { NoticeBox } from '../../ui/Bits';
import { Button, IconButton } from '../../ui/Button';
import { OptionGroup } from '../../ui/Controls';
import { Dialog } from '../../ui/Dialog';
import { Icon } from '../../ui/Icon';
import { TextArea } from '../../ui/TextField';

export const FEEDBACK_NOTE_MAX = 4_000;
/** The count of characters left shows once this many or fewer remain. */
export const FEEDBACK_LEFT_FROM = 200;

type Kind = 'idea' | 'bug' | 'praise' | 'other';
const KIND_ICONS = { idea: 'star', bug: 'alert-circle', praise: 'smile', other: 'message-square' } as const;

export function FeedbackDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const cat = useCatalog();
  const t = cat.app.feedback;
  const [kind, setKind] = useState<Kind>('idea');
  const [note, setNote] = useState('');
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const [error, setError] = useState('');
  const noteRef = useRef<HTMLTextAreaElement>(null);
  const left = FEEDBACK_NOTE_MAX - note.length;
  const canSend = note.trim() !== '' && !sending;

  const close = () => {
    onClose();
    setSent(false);
    setNote('');
    setKind('idea');
    setError('');
  };
  const send = async () => {
    if (!canSend) return;
    setSending(true);
    setError('');
    try {
      await submitFeedback({ kind, message: note.trim(), appVersion: APP_VERSION, platform: surface });
      setSent(true);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSending(false);
    }
  };

  return (
    <Dialog open={open} onClose={close} title={sent ? undefined : t.title} label={t.title} size="sm" static={sending}>
      {sent ? (
        <div className="flex flex-col items-center gap-2 py-4 text-center" data-feedback-sent>
          <Icon name="check" size={28} className="text-online" />
          <h2 className="text-heading font-semibold">{t.sent}</h2>
          <p className="text-ui text-muted">{t.willRead}</p>
          <Button className="mt-3" onClick={close}>
            {t.gotIt}
          </Button>
        </div>
      ) : (
        <div className="flex flex-col gap-3">
          <p className="text-ui text-muted">{t.intro}</p>
          <OptionGroup
            label={t.kindGroup}
            layout="tiles"
            value={kind}
            onChange={(k) => setKind(k)}
            onPress={() => noteRef.current?.focus()}
            options={(Object.keys(KIND_ICONS) as Kind[]).map((k) => ({ value: k, label: t.kinds[k].label, icon: KIND_ICONS[k] }))}
          />
          <TextArea
            ref={noteRef}
            aria-label={t.kinds[kind].label}
            rows={6}
            autoFocus
            maxLength={FEEDBACK_NOTE_MAX}
            placeholder={t.kinds[kind].placeholder}
            value={note}
            onChange={(e) => setNote(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
                e.preventDefault();
                void send();
              }
            }}
            hint={left <= FEEDBACK_LEFT_FROM ? t.left(left) : undefined}
          />
          {error && <NoticeBox>{error}</NoticeBox>}
          <div className="flex items-center gap-3">
            <span className="min-w-0 flex-1 text-caption text-hint">{t.sentWith(APP_VERSION)}</span>
            <Button onClick={() => void send()} disabled={!canSend} loading={sending}>
              {cat.common.send}
            </Button>
          </div>
        </div>
      )}
    </Dialog>
  );
}

export function FeedbackButton() {
  const t = useCatalog().app.feedback;
  const [open, setOpen] = useState(false);
  return (
    <>
      <IconButton icon="megaphone" label={t.title} onClick={() => setOpen(true)} />
      <FeedbackDialog open={open} onClose={() => setOpen(false)} />
    </>
  );
}
