import { describe, expect, it } from 'vitest';
import { isValidElement } from 'react';
import { catalogs } from '.';
import { en } from './en';

type Leaf = { path: string; kind: 'text' | 'function' | 'words'; arity?: number; size?: number };

function leaves(obj: Record<string, unknown>, prefix = ''): Leaf[] {
  const out: Leaf[] = [];
  for (const [k, v] of Object.entries(obj)) {
    if (k === 'intlLocale' && prefix === '') continue;
    const path = prefix ? `${prefix}.${k}` : k;
    if (typeof v === 'string') out.push({ path, kind: 'text' });
    else if (typeof v === 'function') out.push({ path, kind: 'function', arity: v.length });
    else if (Array.isArray(v)) out.push({ path, kind: 'words', size: v.length });
    else out.push(...leaves(v as Record<string, unknown>, path));
  }
  return out;
}

function at(obj: unknown, path: string): unknown {
  return path.split('.').reduce<unknown>((o, k) => (o as Record<string, unknown>)[k], obj);
}

describe('catalogs', () => {
  it('English has the 20 sections with their leaf counts', () => {
    const counts: Record<string, number> = {};
    for (const l of leaves(en)) {
      const s = l.path.split('.')[0]!;
      counts[s] = (counts[s] ?? 0) + 1;
    }
    expect(counts).toEqual({
      common: 30, time: 17, errors: 14, app: 102, auth: 89, net: 151, chat: 126, message: 112,
      channels: 54, voice: 161, settings: 270, platform: 98, ui: 45, layout: 31, social: 35,
      servers: 146, clips: 66, profile: 55, boot: 11, quorls: 77,
    });
    expect(leaves(en)).toHaveLength(1690);
  });

  it('every language has exactly the English keys, kinds and parameter counts, and no empty text', () => {
    const want = leaves(en);
    for (const [code, cat] of Object.entries(catalogs)) {
      const got = leaves(cat);
      expect(got, code).toEqual(want.map((l) => (l.kind === 'words' ? { ...l, size: 30 } : l)));
      for (const l of got.filter((x) => x.kind === 'text')) expect(at(cat, l.path), `${code} ${l.path}`).not.toBe('');
    }
  });

  it('every function text gives a non-empty text or fragment in every language', () => {
    for (const [code, cat] of Object.entries(catalogs)) {
      for (const l of leaves(cat).filter((x) => x.kind === 'function')) {
        const fn = at(cat, l.path) as (...a: unknown[]) => unknown;
        const out = fn(...Array.from({ length: l.arity ?? 0 }, (_, i) => (i === 0 ? 2 : 'x')));
        expect(isValidElement(out) || (typeof out !== 'object' && String(out) !== ''), `${code} ${l.path}`).toBe(true);
      }
    }
  });

  it('non-English catalogs are translated: few texts equal the English ones', () => {
    const texts = leaves(en).filter((l) => l.kind === 'text');
    for (const code of ['pt-BR', 'nb', 'sv'] as const) {
      const same = texts.filter((l) => at(catalogs[code], l.path) === at(en, l.path));
      // shared words such as "Status", "Zoom", "Video" or "QUORL" may stay as they are
      expect(same.length / texts.length, code).toBeLessThan(0.06);
    }
  });

  it('keeps the quoted English texts', () => {
    expect(en.time.hoursAgo(3)).toBe('3h ago');
    expect(en.time.minutesAgo(5)).toBe('5m ago');
    expect(en.app.update.to('8.17.5')).toBe('Update to v8.17.5');
    expect(en.app.update.downloading(42)).toBe('Downloading… 42%');
    expect(en.app.update.failed('disk full')).toBe('Update failed: disk full. Click to retry.');
    expect(en.platform.notifications.titleWithCount('Ann', 3)).toBe('Ann · 3 new');
    expect(en.platform.shell).toEqual({
      open: 'Open Tolva', quit: 'Quit', settings: 'Settings…', edit: 'Edit', view: 'View', window: 'Window',
    });
    expect(en.errors.kind.offline).toBe("You're offline. Reconnect and try again.");
    expect(en.errors.unavailable).toBe('Part of Tolva is down right now. Try again in a moment.');
  });
});
