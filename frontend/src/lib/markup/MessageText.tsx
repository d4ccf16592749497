// Message text and link previews as React elements. Text stays text (React
// escapes it); links are web links only and open outside the page; frames are
// sandboxed and built from parsed ids.
import { useMemo, type ComponentType, type ReactNode } from 'react';
import { openLinkClick } from '../desktop/opener';
import { isOnlyEmoji, tokenize, type Token } from './parse';
import { embedSrc, gifSize, previewOf, type LinkPreview } from './links';

export interface MentionTarget {
  userId: string;
  nickname: string;
}

export interface TextContext {
  /** The member or partner that "@name" (or "@name#1234") names, if any. */
  resolveMention?: (name: string, tag: string | null) => MentionTarget | null;
  onMention?: (userId: string, at: HTMLElement) => void;
  /** The image address of a custom emoji, if known. */
  customEmojiUrl?: (id: string, name: string) => string | null;
}

function renderToken(t: Token, i: number, ctx: TextContext, large: boolean, hidden: ReadonlySet<string>): ReactNode {
  switch (t.kind) {
    case 'text':
      return t.text;
    case 'link':
      if (hidden.has(t.url)) return null;
      return (
        <a key={i} href={t.url} target="_blank" rel="noopener noreferrer nofollow" className="text-primary break-all underline-offset-2 hover:underline" onClick={(e) => openLinkClick(e, t.url)}>
          {gifSize(t.url).url}
        </a>
      );
    case 'mention': {
      const who = ctx.resolveMention?.(t.name, t.tag) ?? null;
      if (!who) return t.text;
      return (
        <button
          key={i}
          type="button"
          data-mention={who.userId}
          className="rounded bg-primary-strong/20 px-0.5 font-medium text-primary hover:bg-primary-strong/35"
          onClick={(e) => ctx.onMention?.(who.userId, e.currentTarget)}
        >
          @{who.nickname}
        </button>
      );
    }
    case 'customEmoji': {
      const src = ctx.customEmojiUrl?.(t.id, t.name) ?? null;
      if (!src) return t.text;
      return <img key={i} src={src} alt={`:${t.name}:`} title={`:${t.name}:`} loading="lazy" className={large ? 'inline-block h-12 w-12 align-middle' : 'inline-block h-5 w-5 align-text-bottom'} />;
    }
    case 'emoji':
      return (
        <span key={i} title={`:${t.name}:`} role="img" aria-label={t.name} className={large ? 'text-[2.75rem] leading-tight' : undefined}>
          {t.char}
        </span>
      );
  }
}

/** The links of a text that have a preview, each once, in order. */
export function previewsOf(tokens: Token[]): { url: string; preview: LinkPreview }[] {
  const seen = new Set<string>();
  const out: { url: string; preview: LinkPreview }[] = [];
  for (const t of tokens) {
    if (t.kind !== 'link' || seen.has(t.url)) continue;
    seen.add(t.url);
    const preview = previewOf(t.url);
    if (preview) out.push({ url: t.url, preview });
  }
  return out;
}

export function MessageText({ text, ctx = {}, withPreviews = true }: { text: string; ctx?: TextContext; withPreviews?: boolean }) {
  const tokens = useMemo(() => tokenize(text), [text]);
  const previews = useMemo(() => (withPreviews ? previewsOf(tokens) : []), [tokens, withPreviews]);
  const hidden = useMemo(() => new Set(previews.map((p) => p.url)), [previews]);
  const large = isOnlyEmoji(tokens);
  const body = tokens.map((t, i) => renderToken(t, i, ctx, large, hidden));
  const hasBody = tokens.some((t) => t.kind !== 'link' || !hidden.has(t.url));
  return (
    <>
      {hasBody && (
        <div className={large ? 'text-[2.75rem] leading-tight' : 'whitespace-pre-wrap break-words'} data-message-text data-large-emoji={large || undefined}>
          {body}
        </div>
      )}
      {previews.map((p) => (
        <LinkPreviewView key={p.url} url={p.url} preview={p.preview} />
      ))}
    </>
  );
}

/** Cards and players that other screens draw (invites, clips, video links): registered by kind. */
const previewRenderers: Partial<Record<LinkPreview['kind'], ComponentType<{ url: string; preview: LinkPreview }>>> = {};
export function registerPreviewRenderer(kind: LinkPreview['kind'], component: ComponentType<{ url: string; preview: LinkPreview }>): void {
  previewRenderers[kind] = component;
}

/** A badge over images in messages (the GIF favourite heart), drawn by the screen that registers it. */
let imageBadge: ComponentType<{ url: string; title?: string }> | null = null;
export function registerImageBadge(component: ComponentType<{ url: string; title?: string }> | null): void {
  imageBadge = component;
}
export function ImageBadge({ url, title }: { url: string; title?: string }) {
  const Badge = imageBadge;
  return Badge ? <Badge url={url} title={title} /> : null;
}

const FRAME_SANDBOX = 'allow-scripts allow-same-origin allow-presentation allow-popups';

export function LinkPreviewView({ url, preview }: { url: string; preview: LinkPreview }) {
  const Registered = previewRenderers[preview.kind];
  if (Registered) return <Registered url={url} preview={preview} />;
  const frame = embedSrc(preview);
  if (frame) {
    const tall = preview.kind === 'spotify' || preview.kind === 'soundcloud';
    return (
      <div className="mt-1 max-w-[480px] overflow-hidden rounded-lg border border-edge" data-preview={preview.kind}>
        <iframe
          src={frame}
          title={preview.kind}
          sandbox={FRAME_SANDBOX}
          referrerPolicy="no-referrer"
          loading="lazy"
          allow="encrypted-media; picture-in-picture; fullscreen"
          className={tall ? 'h-[152px] w-full' : 'aspect-video w-full'}
        />
      </div>
    );
  }
  switch (preview.kind) {
    case 'gyazo':
      return <PreviewImage src={`https://i.gyazo.com/${preview.id}.png`} link={url} kind="gyazo" />;
    case 'image':
      return <PreviewImage src={preview.url} link={preview.url} kind="image" width={preview.width} height={preview.height} />;
    case 'audio':
      return (
        <div className="mt-1" data-preview="audio">
          <audio src={preview.url} controls preload="metadata" />
        </div>
      );
    default:
      return (
        <a href={url} target="_blank" rel="noopener noreferrer nofollow" className="block text-primary break-all" onClick={(e) => openLinkClick(e, url)} data-preview={preview.kind}>
          {url}
        </a>
      );
  }
}

function PreviewImage({ src, link, kind, width = null, height = null }: { src: string; link: string; kind: string; width?: number | null; height?: number | null }) {
  const style = width && height ? { aspectRatio: `${width} / ${height}`, width: Math.min(width, 400) } : undefined;
  return (
    <a href={link} target="_blank" rel="noopener noreferrer nofollow" onClick={(e) => openLinkClick(e, link)} className="relative mt-1 block w-fit" data-preview={kind}>
      <img src={src} alt="" loading="lazy" style={style} className="max-h-[300px] max-w-[400px] rounded-lg object-contain" />
      <ImageBadge url={src} />
    </a>
  );
}
