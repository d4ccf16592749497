// The composer's GIF menu: trending GIFs, search, and favourites; choosing a
// GIF sends its URL. Also the favourite heart on GIFs shown in messages.
import { useEffect, useRef, useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { isCoarsePointer } from '../../lib/platform/platform';
import { gifMessage, isFavouriteUrl, reportShare, sameGif, searchGifs, tileUrl, trendingGifs, useGifFavouritesStore, PER_PAGE, type GifItem } from '../../lib/clips/gifs';
import { Icon } from '../../ui/Icon';
import { cx } from '../../ui/Button';

const SEARCH_DELAY_MS = 350;
const NEAR_BOTTOM_PX = 120;

export function GifPicker({ onSelect }: { onSelect: (content: string) => void }) {
  const t = useCatalog();
  const g = t.chat.gif;
  const favourites = useGifFavouritesStore((s) => s.favourites);
  const [text, setText] = useState('');
  const [tab, setTab] = useState<'trending' | 'favourites'>('trending');
  const [results, setResults] = useState<GifItem[]>([]);
  const [hasMore, setHasMore] = useState(true);
  const [loading, setLoading] = useState(false);
  const page = useRef(1);
  const query = useRef('');
  const busy = useRef(false);
  const latest = useRef(0);
  const field = useRef<HTMLInputElement>(null);

  // A new query's first page always loads and the newest load wins: an answer
  // to an older one is dropped. A further page waits for the load under way.
  const load = async (q: string, p: number, replace: boolean) => {
    if (busy.current && !replace) return;
    const mine = ++latest.current;
    busy.current = true;
    setLoading(true);
    try {
      const items = q.trim() ? await searchGifs(q.trim(), p) : await trendingGifs(p);
      if (mine !== latest.current) return;
      setResults((old) => (replace ? items : [...old, ...items]));
      setHasMore(items.length >= PER_PAGE);
    } catch {
      // an unreadable answer leaves the list as it was
    } finally {
      if (mine === latest.current) {
        busy.current = false;
        setLoading(false);
      }
    }
  };

  useEffect(() => {
    if (tab === 'favourites' && text === '') return undefined;
    const run = () => {
      page.current = 1;
      query.current = text;
      void load(text, 1, true);
    };
    if (text.trim() === '') {
      run();
      return undefined;
    }
    const timer = setTimeout(run, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
    // load is stable in effect
  }, [text, tab]);

  useEffect(() => {
    if (!isCoarsePointer) field.current?.focus();
  }, []);

  const showFavourites = tab === 'favourites' && text === '';
  const list = showFavourites ? favourites : results;

  const onScroll = (el: HTMLDivElement) => {
    if (showFavourites || busy.current || !hasMore) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_BOTTOM_PX) {
      page.current += 1;
      void load(query.current, page.current, false);
    }
  };

  const choose = (item: GifItem) => {
    const content = gifMessage(item);
    if (!content) return;
    reportShare(item.slug);
    onSelect(content);
  };

  return (
    <div className="flex h-[26rem] w-[22rem] flex-col gap-2 p-2" data-gif-picker>
      <input
        ref={field}
        value={text}
        onChange={(e) => setText(e.target.value)}
        placeholder={g.search}
        aria-label={g.search}
        className="rounded-md bg-control px-3 py-1.5 text-ui text-on outline-none placeholder:text-hint"
        data-gif-search
      />
      {text === '' && (
        <div className="flex gap-1 text-label">
          {(['trending', 'favourites'] as const).map((k) => (
            <button key={k} type="button" onClick={() => setTab(k)} className={cx('rounded px-2 py-1', tab === k ? 'bg-control text-on' : 'text-subtle hover:text-on')} data-gif-tab={k}>
              {k === 'trending' ? g.trending : favourites.length ? g.favourites(favourites.length) : g.favourites(0).replace(/\s*\(0\)$/, '')}
            </button>
          ))}
        </div>
      )}
      <div className="min-h-0 flex-1 overflow-y-auto" onScroll={(e) => onScroll(e.currentTarget)}>
        <div className="grid grid-cols-3 gap-1">
          {list.map((item, i) => {
            const src = tileUrl(item);
            if (!src) return null;
            const fav = favourites.some((f) => sameGif(f, item));
            return (
              <div key={`${item.slug}-${i}`} className="relative aspect-square overflow-hidden rounded bg-control bg-cover bg-center" style={item.blur_preview ? { backgroundImage: `url("${encodeURI(item.blur_preview)}")` } : undefined}>
                <button type="button" title={item.title} onClick={() => choose(item)} className="h-full w-full" data-gif-tile={item.slug}>
                  <img src={src} alt={item.title} loading="lazy" className="h-full w-full object-cover" />
                </button>
                <button
                  type="button"
                  title={fav ? g.unfavourite : g.favourite}
                  aria-label={fav ? g.unfavourite : g.favourite}
                  onClick={() => useGifFavouritesStore.getState().toggleGif(item)}
                  className="absolute top-0.5 right-0.5 rounded bg-black/60 px-1 text-label text-white"
                  data-gif-heart={item.slug}
                >
                  {fav ? '♥' : '♡'}
                </button>
              </div>
            );
          })}
        </div>
        {list.length === 0 && !loading && <div className="py-8 text-center text-ui text-hint">{showFavourites ? g.noFavourites : g.none}</div>}
        {loading && <Icon name="loader" size={20} className="mx-auto my-2 animate-spin" />}
      </div>
      <div className="text-center text-label text-hint">{g.poweredBy}</div>
    </div>
  );
}

/** The heart on a GIF from the GIF service shown in a message. */
export function GifFavouriteButton({ url, title }: { url: string; title: string }) {
  const t = useCatalog();
  const fav = useGifFavouritesStore((s) => isFavouriteUrl(s.favourites, url));
  return (
    <button
      type="button"
      title={fav ? t.message.media.removeFavourite : t.message.media.addFavourite}
      aria-label={fav ? t.message.media.removeFavourite : t.message.media.addFavourite}
      onClick={(e) => {
        e.preventDefault();
        e.stopPropagation();
        useGifFavouritesStore.getState().toggleUrl(url, title);
      }}
      className="absolute top-1 right-1 rounded bg-black/60 px-1.5 text-ui text-white"
      data-gif-favourite
    >
      {fav ? '♥' : '♡'}
    </button>
  );
}

