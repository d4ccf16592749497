import { describe, expect, it } from 'vitest';
import { en } from './en';

type Leaf = { path: string; kind: 'text' | 'function' | 'words'; arity?: number; size?: number };

export function leaves(obj: Record<string, unknown>, prefix = ''): Leaf[] {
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

describe('catalog key list', () => {
  it('has the 20 sections with their leaf counts', () => {
    const counts: Record<string, number> = {};
    for (const l of leaves(en)) {
      const s = l.path.split('.')[0]!;
      counts[s] = (counts[s] ?? 0) + 1;
    }
    expect(counts).toEqual({
      common: 30, time: 17, errors: 14, app: 102, auth: 89, net: 151, chat: 126, message: 112,
      channels: 54, voice: 161, settings: 262, platform: 98, ui: 45, layout: 31, social: 35,
      servers: 146, clips: 66, profile: 55, boot: 11, quorls: 77,
    });
    expect(leaves(en)).toHaveLength(1682);
  });
});
