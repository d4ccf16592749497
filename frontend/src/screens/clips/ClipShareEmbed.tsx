// A clip share link in a message: title, views and likes, copy and download,
// and the poster that turns into the player on a click.
import { useEffect, useRef, useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { clipStats, parseClipLink, readLiked, rememberStats, statsOf, writeLiked, type ClipStats } from '../../lib/clips/clipLinks';
import { download } from '../../ui/download';
import { Icon } from '../../ui/Icon';
import { IconButton } from '../../ui/Button';
import { VideoPlayer } from '../chat/MediaPlayers';

export function ClipShareEmbed({ url }: { url: string }) {
  const t = useCatalog();
  const link = parseClipLink(url);
  const [stats, setStats] = useState<ClipStats | null>(null);
  const [liked, setLiked] = useState(() => (link ? readLiked(link.id) : false));
  const [playing, setPlaying] = useState(false);
  const [posterFailed, setPosterFailed] = useState(false);
  const [box, setBox] = useState<{ w: number; h: number } | null>(null);
  const [copied, setCopied] = useState(false);
  const viewed = useRef(false);
  const likeSeq = useRef(0);

  useEffect(() => {
    if (!link) return undefined;
    let live = true;
    void clipStats(link).then((s) => live && setStats(s));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the link is parsed anew each render; its id names the clip
  }, [link?.id]);

  if (!link) return null;
  const title = link.title ?? t.message.clip.untitled;

  const toggleLike = () => {
    const on = !liked;
    setLiked(on);
    writeLiked(link.id, on);
    setStats((s) => (s ? { ...s, likes: Math.max(0, s.likes + (on ? 1 : -1)) } : s));
    const seq = ++likeSeq.current;
    void fetch(link.like, { method: on ? 'POST' : 'DELETE' })
      .then((r) => (r.ok ? r.json() : null))
      .then((body) => {
        const s = statsOf(body);
        if (s && seq === likeSeq.current) {
          setStats(s);
          rememberStats(link, s);
        }
      })
      .catch(() => undefined);
  };

  const onPlay = () => {
    if (viewed.current) return;
    viewed.current = true;
    void fetch(link.view, { method: 'POST', keepalive: true }).catch(() => undefined);
  };

  const fit = (w: number, h: number) => {
    const k = Math.min(1, 384 / w, 320 / h);
    return { w: Math.round(w * k), h: Math.round(h * k) };
  };

  return (
    <div className="mt-1 w-fit max-w-[400px] rounded-lg border border-edge bg-card p-2" data-preview="clip" data-clip-embed={link.id}>
      <div className="mb-1 flex items-center gap-1 text-ui">
        <Icon name="scissors" size={16} />
        <span className="min-w-0 flex-1 truncate font-medium">{title}</span>
        {stats && (
          <>
            <span className="text-label text-hint">{t.message.clip.views(stats.views)}</span>
            <button type="button" title={liked ? t.message.clip.unlike : t.message.clip.like} onClick={toggleLike} className="rounded px-1 text-label hover:bg-control" data-clip-like>
              {liked ? '♥' : '♡'} {stats.likes}
            </button>
          </>
        )}
        <IconButton
          icon={copied ? 'check' : 'copy'}
          size="xs"
          label={t.message.clip.copyShareLink}
          onClick={() =>
            void navigator.clipboard?.writeText(url).then(() => {
              setCopied(true);
              setTimeout(() => setCopied(false), 2_000);
            }, () => undefined)
          }
        />
        <IconButton icon="download" size="xs" label={t.message.clip.download} onClick={() => void download(link.file, link.downloadName)} />
      </div>
      {!playing && !posterFailed ? (
        <button type="button" className="relative block" onClick={() => setPlaying(true)} aria-label={t.message.clip.play}>
          <img
            src={link.poster}
            alt=""
            onLoad={(e) => setBox(fit(e.currentTarget.naturalWidth || 384, e.currentTarget.naturalHeight || 216))}
            onError={() => setPosterFailed(true)}
            style={box ? { width: box.w, height: box.h } : { maxWidth: 384, maxHeight: 320 }}
            className="rounded-md object-cover"
          />
          <span className="absolute inset-0 flex items-center justify-center text-white">
            <Icon name="play" size={32} />
          </span>
        </button>
      ) : (
        <VideoPlayer src={link.file} fileName={link.downloadName} intrinsicWidth={box?.w ?? null} intrinsicHeight={box?.h ?? null} autoPlay={playing} onPlaybackStart={onPlay} />
      )}
    </div>
  );
}
