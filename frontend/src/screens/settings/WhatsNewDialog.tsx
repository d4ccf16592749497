// The What's new dialog (loaded with import()): the notes the user has not
// seen, or the note of a pinned version, newest first.
import { useMemo, type MouseEvent } from 'react';
import { openLink } from '../../lib/desktop/opener';
import { currentLanguage, useCatalog } from '../../lib/i18n/locale';
import { useSettingsStore } from '../../lib/stores/settingsStore';
import { CHANGELOG_LINKS, ENGLISH_NOTES, TRANSLATED_NOTES } from '../../lib/whatsNew/notes';
import { normaliseNote, notesToShow } from '../../lib/whatsNew/whatsNew';
import { Button, TextButton } from '../../ui/Button';
import { Dialog } from '../../ui/Dialog';
import './whatsNew.css';

const normalised = new Map<string, string>();
function noteHtml(version: string, lang: string): string {
  const raw = TRANSLATED_NOTES[lang]?.[version] ?? ENGLISH_NOTES[version] ?? '';
  const key = `${lang}\n${version}`;
  let html = normalised.get(key);
  if (html === undefined) {
    html = normaliseNote(raw);
    normalised.set(key, html);
  }
  return html;
}

function onNoteClick(e: MouseEvent<HTMLDivElement>): void {
  const el = (e.target as Element).closest?.('[data-changelog-action]');
  if (!el || !e.currentTarget.contains(el)) return;
  e.preventDefault();
  const url = CHANGELOG_LINKS[el.getAttribute('data-changelog-action') ?? ''];
  if (url) void openLink(url);
}

export default function WhatsNewDialog({ onClose, seen, pinned }: { onClose: () => void; seen?: string | null; pinned?: string | null }) {
  const t = useCatalog();
  const lang = currentLanguage();
  const versions = useMemo(() => notesToShow(Object.keys(ENGLISH_NOTES), { seen, pinned }), [seen, pinned]);
  const disable = () => {
    useSettingsStore.getState().setDisablePopups(true);
    onClose();
  };
  return (
    <Dialog open onClose={onClose} title={t.app.whatsNew.title} size="md">
      <div className="flex flex-col gap-4" data-whats-new>
        <div className="whats-new-body overflow-x-hidden overflow-y-auto">
          {versions.length === 0 && <p className="text-ui text-subtle">{t.app.whatsNew.none}</p>}
          {versions.map((v) => (
            <article key={v} data-note={v} className="mb-4">
              {versions.length > 1 && <h3 className="mb-2 border-b border-edge pb-1 text-label font-semibold text-hint">v{v}</h3>}
              <div className="whats-new-note max-w-full break-words" onClick={onNoteClick} dangerouslySetInnerHTML={{ __html: noteHtml(v, lang) }} />
            </article>
          ))}
        </div>
        <Button full onClick={onClose}>
          {t.common.gotIt}
        </Button>
        <p className="text-center text-label text-subtle">
          {t.app.whatsNew.tiredOfPopups(
            <TextButton key="disable" onClick={disable} data-whats-new-disable>
              {t.app.whatsNew.disable}
            </TextButton>,
          )}
        </p>
      </div>
    </Dialog>
  );
}
