// The inline editor of a message: Enter saves, Shift+Enter breaks the line,
// Escape cancels. Unchanged or empty text is not sent.
import { useEffect, useRef, useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { errorText } from '../../lib/api/errors';
import { IconButton, TextButton } from '../../ui/Button';

export interface EditFile {
  id: string;
  name: string;
}

export function EditBox({
  initial,
  files = [],
  onSave,
  onCancel,
}: {
  initial: string;
  /** The message's attachments (those with ids can be removed here). */
  files?: EditFile[];
  onSave: (text: string, keepAttachmentIds?: string[]) => Promise<void>;
  onCancel: () => void;
}) {
  const t = useCatalog();
  const [text, setText] = useState(initial);
  const [kept, setKept] = useState(files);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ref = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  }, []);

  const save = async () => {
    const next = text.trim();
    const removed = kept.length !== files.length;
    if ((next === '' && kept.length === 0) || (next === initial.trim() && !removed)) {
      onCancel();
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await onSave(next, removed ? kept.map((f) => f.id) : undefined);
      onCancel();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="mt-1" data-edit-box>
      <textarea
        ref={ref}
        value={text}
        disabled={busy}
        rows={Math.min(8, text.split('\n').length)}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.nativeEvent.isComposing) return;
          if (e.key === 'Escape') {
            e.preventDefault();
            onCancel();
          } else if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            void save();
          }
        }}
        className="w-full resize-none rounded-lg bg-control px-3 py-2 text-body text-on outline-none"
      />
      {kept.length > 0 && (
        <div className="mb-1 flex flex-wrap gap-1">
          {kept.map((f) => (
            <span key={f.id} className="flex items-center gap-1 rounded-md bg-card px-2 py-0.5 text-label">
              <span className="max-w-[12rem] truncate">{f.name}</span>
              <IconButton icon="x" size="xs" label={t.message.media.remove(f.name)} onClick={() => setKept((l) => l.filter((x) => x.id !== f.id))} />
            </span>
          ))}
        </div>
      )}
      <div className="flex items-center gap-2 text-caption text-hint">
        <span>{t.message.edit.hint}</span>
        <TextButton onClick={onCancel}>{t.common.cancel}</TextButton>
        <TextButton onClick={() => void save()}>{t.common.save}</TextButton>
      </div>
      {error && <div className="text-label text-danger">{error}</div>}
    </div>
  );
}
