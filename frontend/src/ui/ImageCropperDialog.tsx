// Crops an image to a frame of the given aspect and returns a JPEG of the
// output size (avatars, banners, server icons).
import { useEffect, useState } from 'react';
import Cropper, { type Area } from 'react-easy-crop';
import { useCatalog } from '../lib/i18n/locale';
import { Button } from './Button';
import { Dialog } from './Dialog';

export const JPEG_QUALITY = 0.92;

export interface ImageCropperDialogProps {
  file: File | Blob | null;
  title: string;
  aspect: number;
  outputWidth: number;
  outputHeight: number;
  cropShape?: 'rect' | 'round';
  onApply: (blob: Blob) => void;
  onCancel: () => void;
}

function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('the image could not be read'));
    img.src = src;
  });
}

/** Draws the chosen area of the image onto a canvas of the output size, encoded as `type`. */
export async function cropImage(src: string, area: Area, width: number, height: number, type: string, quality?: number): Promise<Blob> {
  const img = await loadImage(src);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('no 2D canvas');
  ctx.drawImage(img, area.x, area.y, area.width, area.height, 0, 0, width, height);
  return new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('encoding failed'))), type, quality));
}

export const cropToJpeg = (src: string, area: Area, width: number, height: number): Promise<Blob> =>
  cropImage(src, area, width, height, 'image/jpeg', JPEG_QUALITY);

export function ImageCropperDialog({ file, title, aspect, outputWidth, outputHeight, cropShape = 'rect', onApply, onCancel }: ImageCropperDialogProps) {
  const t = useCatalog();
  const [src, setSrc] = useState<string | null>(null);
  const [crop, setCrop] = useState({ x: 0, y: 0 });
  const [zoom, setZoom] = useState(1);
  const [area, setArea] = useState<Area | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  useEffect(() => {
    if (!file) return undefined;
    const url = URL.createObjectURL(file);
    setSrc(url);
    return () => URL.revokeObjectURL(url);
  }, [file]);
  const wide = aspect >= 2;
  const apply = async () => {
    if (!src || !area) return;
    setBusy(true);
    setError('');
    try {
      onApply(await cropToJpeg(src, area, outputWidth, outputHeight));
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open={file !== null} onClose={onCancel} title={title} size={wide ? 'lg' : 'sm'} static={busy}>
      <div className={`relative w-full overflow-hidden rounded-lg bg-black ${wide ? 'h-72' : 'aspect-square'}`}>
        {src && (
          <Cropper image={src} crop={crop} zoom={zoom} aspect={aspect} cropShape={cropShape} minZoom={1} maxZoom={3} zoomSpeed={0.1} onCropChange={setCrop} onZoomChange={setZoom} onCropComplete={(_, px) => setArea(px)} />
        )}
      </div>
      <input type="range" aria-label={t.profile.crop.zoom} className="mt-4 w-full" min={1} max={3} step={0.01} value={zoom} onChange={(e) => setZoom(Number(e.target.value))} />
      {error && <p className="mt-2 text-caption text-danger">{error}</p>}
      <div className="mt-4 flex justify-end gap-2">
        <Button variant="ghost" onClick={onCancel} disabled={busy}>
          {t.common.cancel}
        </Button>
        <Button onClick={apply} loading={busy} disabled={!area}>
          {t.common.apply}
        </Button>
      </div>
    </Dialog>
  );
}
