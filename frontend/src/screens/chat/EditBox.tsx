// The inline editor of a message: Enter saves, Shift+Enter breaks the line,
// Escape cancels. Unchanged or empty text is not sent.
import { useEffect, useRef, useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { errorText } from '../../lib/api/errors';
import { TextButton } from '../../ui/Button';

export function EditBox({ initial, onSave, onCancel }: { initial: string; onSave: (text: string) => Promise<void>; onCancel: () => void }) {
  const t = useCatalog();
  const [text, setText] = useState(initial);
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
    if (next === '' || next === initial.trim()) {
      onCancel();
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await onSave(next);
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
      <div className="flex items-center gap-2 text-caption text-hint">
        <span>{t.message.edit.hint}</span>
        <TextButton onClick={onCancel}>{t.common.cancel}</TextButton>
        <TextButton onClick={() => void save()}>{t.common.save}</TextButton>
      </div>
      {error && <div className="text-label text-danger">{error}</div>}
    </div>
  );
}
