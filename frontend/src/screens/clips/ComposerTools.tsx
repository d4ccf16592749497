// The composer's clip and GIF buttons with their menus; what they choose is
// sent as a link into the open channel (thread or reply where one is open).
import { useEffect, useRef, useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { linkOf } from '../../lib/clips/clips';
import { sendLinkMessage } from '../chat/Composer';
import { IconButton, cx } from '../../ui/Button';
import { ClipAttachMenu } from './ClipLibrary';
import { GifPicker } from './GifPicker';

export function ComposerClipTools({ onUploadFile }: { onUploadFile: () => void }) {
  const t = useCatalog();
  const [open, setOpen] = useState<'clips' | 'gifs' | null>(null);
  const box = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!open) return undefined;
    const away = (e: PointerEvent) => !box.current?.contains(e.target as Node) && setOpen(null);
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(null);
    document.addEventListener('pointerdown', away);
    document.addEventListener('keydown', esc);
    return () => {
      document.removeEventListener('pointerdown', away);
      document.removeEventListener('keydown', esc);
    };
  }, [open]);
  const send = (url: string) => {
    setOpen(null);
    void sendLinkMessage(url);
  };
  return (
    <span ref={box} className="relative mb-2 flex items-center">
      <IconButton icon="scissors" label={t.clips.view.title} pressed={open === 'clips'} onClick={() => setOpen(open === 'clips' ? null : 'clips')} data-composer-clips />
      <button
        type="button"
        aria-label={t.chat.preview.gif}
        aria-pressed={open === 'gifs'}
        onClick={() => setOpen(open === 'gifs' ? null : 'gifs')}
        className={cx('h-8 rounded-md px-1.5 text-label font-bold', open === 'gifs' ? 'bg-control text-primary' : 'text-subtle hover:bg-control hover:text-on')}
        data-composer-gifs
      >
        GIF
      </button>
      {open && (
        <div className="absolute right-0 bottom-full z-30 mb-2 rounded-lg border border-edge bg-float shadow-lg">
          {open === 'clips' ? (
            <ClipAttachMenu onUploadFile={() => (setOpen(null), onUploadFile())} onSelectClip={(c) => send(linkOf(c))} />
          ) : (
            <GifPicker onSelect={send} />
          )}
        </div>
      )}
    </span>
  );
}
