// The server settings' emoji tab: the list, deleting with confirmation, and the
// upload dialog (GIFs as they are, other images cropped to a 128 px PNG).
import { useEffect, useState } from 'react';
import Cropper, { type Area } from 'react-easy-crop';
import * as api from '../../lib/api/endpoints';
import { errorText } from '../../lib/api/errors';
import { useCatalog } from '../../lib/i18n/locale';
import { useServerStore } from '../../lib/stores/serverStore';
import { NoticeBox, Skeleton } from '../../ui/Bits';
import { Button, IconButton } from '../../ui/Button';
import { confirm } from '../../ui/confirm';
import { ImageFileButton } from '../../ui/Controls';
import { Dialog } from '../../ui/Dialog';
import { cropImage } from '../../ui/ImageCropperDialog';
import { TextField } from '../../ui/TextField';
import { cleanEmojiName, emojiFileVerdict, emojiNameFromFile, EMOJI_NAME_MIN, EMOJI_SIZE } from './emojiName';

type Rec = Record<string, unknown>;
const imageOf = (e: Rec): string | null => (typeof e.imageUrl === 'string' ? e.imageUrl : typeof e.url === 'string' ? e.url : null);

/** addEmojiToStore: the page's emoji table takes a new emoji at once. */
export function addEmojiToStore(e: Rec): void {
  const id = String(e.id ?? '');
  if (!id) return;
  useServerStore.setState((s) => ({ availableEmojis: [...s.availableEmojis.filter((x) => (x as Rec).id !== id), e] }));
}

export function removeEmojiFromStore(id: string): void {
  useServerStore.setState((s) => ({ availableEmojis: s.availableEmojis.filter((x) => (x as Rec).id !== id) }));
}

const cropToPng = (src: string, area: Area): Promise<Blob> => cropImage(src, area, EMOJI_SIZE, EMOJI_SIZE, 'image/png');

function UploadDialog({ serverId, file, onDone }: { serverId: string; file: File; onDone: (emoji: Rec | null) => void }) {
  const t = useCatalog();
  const e = t.servers.emoji;
  const verdict = emojiFileVerdict(file);
  const [name, setName] = useState(() => emojiNameFromFile(file.name));
  const [src, setSrc] = useState<string | null>(null);
  const [crop, setCrop] = useState({ x: 0, y: 0 });
  const [zoom, setZoom] = useState(1);
  const [area, setArea] = useState<Area | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const url = URL.createObjectURL(file);
    setSrc(url);
    return () => URL.revokeObjectURL(url);
  }, [file]);
  useEffect(() => {
    if (verdict !== 'crop' || !src || !area) return undefined;
    let live = true;
    let made: string | null = null;
    void cropToPng(src, area).then(
      (b) => {
        if (!live) return;
        made = URL.createObjectURL(b);
        setPreview(made);
      },
      () => undefined,
    );
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [verdict, src, area]);
  const shown = verdict === 'gif' ? src : preview;
  const short = name.length < EMOJI_NAME_MIN;
  const upload = async () => {
    if (short || verdict === 'gifTooBig' || !src) return;
    setBusy(true);
    setError(null);
    try {
      const body = verdict === 'gif' ? file : new File([await cropToPng(src, area ?? { x: 0, y: 0, width: 1, height: 1 })], `${name}.png`, { type: 'image/png' });
      onDone(await api.uploadEmoji(serverId, name, body));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open onClose={() => onDone(null)} title={e.upload} static={busy} zIndex={70}>
      <div className="flex flex-col gap-3" data-emoji-upload>
        {verdict === 'crop' && src && (
          <>
            <div className="relative h-56 overflow-hidden rounded-lg bg-black">
              <Cropper image={src} crop={crop} zoom={zoom} aspect={1} minZoom={1} maxZoom={3} zoomSpeed={0.01} onCropChange={setCrop} onZoomChange={setZoom} onCropComplete={(_, px) => setArea(px)} />
            </div>
            <label className="flex items-center gap-2 text-label text-hint">
              {e.zoom}
              <input type="range" min={1} max={3} step={0.01} value={zoom} onChange={(ev) => setZoom(Number(ev.target.value))} className="flex-1" />
            </label>
          </>
        )}
        {verdict === 'gif' && <p className="text-label text-hint">{e.gifAsIs}</p>}
        {verdict === 'gifTooBig' && <NoticeBox>{e.gifTooBig}</NoticeBox>}
        {shown && verdict !== 'gifTooBig' && (
          <div className="flex items-end gap-3" aria-label={e.previewLabel}>
            {[24, 36, 44].map((px) => (
              <img key={px} src={shown} alt="" width={px} height={px} style={{ width: px, height: px }} />
            ))}
          </div>
        )}
        <TextField
          label={e.name}
          placeholder={e.namePlaceholder}
          value={name}
          onChange={(ev) => setName(cleanEmojiName(ev.target.value))}
          error={short ? e.nameTooShort : undefined}
          hint={short ? undefined : e.usedAs(name)}
        />
        {error && <NoticeBox>{error}</NoticeBox>}
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={() => onDone(null)} disabled={busy}>
            {t.common.cancel}
          </Button>
          <Button onClick={() => void upload()} loading={busy} disabled={short || verdict === 'gifTooBig'}>
            {t.common.upload}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

export function EmojisTab({ serverId }: { serverId: string }) {
  const t = useCatalog();
  const e = t.servers.emoji;
  const [list, setList] = useState<Rec[] | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [file, setFile] = useState<File | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    api.getServerEmojis(serverId).then(
      (v) => live && setList(v),
      () => live && setLoadFailed(true),
    );
    return () => {
      live = false;
    };
  }, [serverId]);
  if (loadFailed) return <NoticeBox>{t.servers.settings.loadEmojisFailed}</NoticeBox>;
  if (!list) return <Skeleton />;
  const remove = async (emoji: Rec) => {
    if (!(await confirm({ title: e.deleteTitle, message: e.deleteBody, confirmLabel: t.common.delete, danger: true }))) return;
    try {
      await api.deleteEmoji(serverId, String(emoji.id));
      setList((l) => (l ?? []).filter((x) => x !== emoji));
      removeEmojiFromStore(String(emoji.id));
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <div className="flex flex-col gap-2" data-settings-emojis>
      <div className="self-start">
        <ImageFileButton label={e.upload} className="inline-flex h-9 cursor-pointer items-center rounded-md bg-primary-strong px-3 text-ui text-white" onFile={setFile} />
      </div>
      {error && <NoticeBox>{error}</NoticeBox>}
      {list.length === 0 && <p className="text-label text-hint">{e.empty}</p>}
      {list.map((x) => (
        <div key={String(x.id)} className="flex items-center gap-3 rounded-md px-2 py-1.5 text-ui" data-emoji={String(x.name)}>
          {imageOf(x) && <img src={imageOf(x)!} alt="" className="h-8 w-8 object-contain" />}
          <span className="min-w-0 flex-1 truncate">:{String(x.name)}:</span>
          <IconButton icon="trash" label={t.common.delete} onClick={() => void remove(x)} />
        </div>
      ))}
      {file && (
        <UploadDialog
          serverId={serverId}
          file={file}
          onDone={(emoji) => {
            setFile(null);
            if (!emoji) return;
            setList((l) => [...(l ?? []), emoji]);
            addEmojiToStore({ ...emoji, serverId, imageUrl: imageOf(emoji) });
          }}
        />
      )}
    </div>
  );
}
