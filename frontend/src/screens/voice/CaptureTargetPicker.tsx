// The picker of what to share natively: the displays and the open windows,
// each with a thumbnail; a choice starts (or switches) the native share.
import { useEffect, useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { createLogger } from '../../lib/log/logger';
import { invoke } from '../../lib/desktop/bridge';
import { useSettingsStore } from '../../lib/stores/settingsStore';
import { OptionGroup } from '../../ui/Controls';
import { Dialog } from '../../ui/Dialog';

const log = createLogger('NativeCapture');

export interface CaptureTarget {
  id: string;
  name: string;
  kind: 'Monitor' | 'Window';
}

function parseTargets(v: unknown): CaptureTarget[] {
  if (!Array.isArray(v)) return [];
  return v.flatMap((t) => {
    const r = t as Record<string, unknown>;
    if (typeof r.id !== 'string' || (r.kind !== 'Monitor' && r.kind !== 'Window')) return [];
    return [{ id: r.id, name: typeof r.name === 'string' ? r.name : '', kind: r.kind }];
  });
}

/** Thumbnails load through this many loaders at once, in list order. */
export const THUMBNAIL_LOADERS = 4;

export function CaptureTargetPicker({
  open,
  onClose,
  onPick,
  mode = 'start',
}: {
  open: boolean;
  onClose: () => void;
  onPick: (targetId: string, thumbnail: string | null) => void;
  mode?: 'start' | 'switch';
}) {
  const catalog = useCatalog();
  const t = catalog.voice.picker;
  const bitrate = useSettingsStore((s) => s.screenBitrate);
  const setBitrate = useSettingsStore((s) => s.setScreenBitrate);
  const [targets, setTargets] = useState<CaptureTarget[] | null>(null);
  const [thumbs, setThumbs] = useState<Record<string, string>>({});

  useEffect(() => {
    if (!open) return undefined;
    let live = true;
    setTargets(null);
    setThumbs({});
    void invoke('list_capture_targets')
      .then((v) => {
        if (!live) return;
        const list = parseTargets(v);
        setTargets(list);
        let next = 0;
        const loader = async () => {
          while (next < list.length) {
            const target = list[next++]!;
            const url = await invoke<string>('get_capture_thumbnail', { targetId: target.id }).catch(() => null);
            if (live && typeof url === 'string') setThumbs((m) => ({ ...m, [target.id]: url }));
          }
        };
        for (let i = 0; i < Math.min(THUMBNAIL_LOADERS, list.length); i++) void loader();
      })
      .catch((err) => {
        log.error('capture target enumeration failed:', err);
        if (live) setTargets([]);
      });
    return () => {
      live = false;
    };
  }, [open]);

  const section = (kind: CaptureTarget['kind'], title: string, empty: string) => {
    const list = (targets ?? []).filter((x) => x.kind === kind);
    return (
      <section className="flex flex-col gap-2">
        <h3 className="text-label font-semibold text-subtle">{title}</h3>
        {list.length === 0 ? (
          <p className="text-caption text-subtle">{empty}</p>
        ) : (
          <div className="grid grid-cols-2 gap-2">
            {list.map((x) => (
              <button
                key={x.id}
                type="button"
                className="flex flex-col gap-1 rounded-md border border-edge p-1 text-left hover:border-accent"
                onClick={() => {
                  onClose();
                  onPick(x.id, thumbs[x.id] ?? null);
                }}
                data-capture-target={x.id}
              >
                {thumbs[x.id] ? (
                  <img src={thumbs[x.id]} alt="" className="aspect-video w-full rounded-sm object-contain" data-capture-thumb={x.id} />
                ) : (
                  <span className="aspect-video w-full rounded-sm bg-edge" />
                )}
                <span className="truncate text-caption">{x.name}</span>
              </button>
            ))}
          </div>
        )}
      </section>
    );
  };

  return (
    <Dialog open={open} onClose={onClose} title={mode === 'switch' ? catalog.voice.controls.changeStreamSource : t.shareYourScreen} size="md">
      {targets === null ? (
        <p className="text-caption text-subtle">{t.loading}</p>
      ) : (
        <div className="flex flex-col gap-4" data-capture-picker>
          {section('Monitor', t.displays, t.noDisplays)}
          {section('Window', t.windows, t.noWindows)}
        </div>
      )}
      {mode === 'start' && (
        <div className="mt-4 flex items-center gap-3" data-share-quality={bitrate}>
          <span className="text-label font-semibold text-subtle">{t.quality}</span>
          <OptionGroup<'5' | '8'>
            label={t.quality}
            value={bitrate === 5 ? '5' : '8'}
            onChange={(v) => setBitrate(v === '5' ? 5 : 8)}
            options={[
              { value: '5', label: t.qualityLow },
              { value: '8', label: t.qualityHigh },
            ]}
          />
        </div>
      )}
    </Dialog>
  );
}
