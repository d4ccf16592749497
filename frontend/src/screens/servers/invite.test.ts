import { describe, expect, it, vi } from 'vitest';
import type { DmConversation, Profile } from '../../lib/stores/types';
import { copyWhenKnown, inviteCandidates } from './invite';

const p = (userId: string, nickname: string) => ({ userId, nickname, avatarUrl: null }) as unknown as Profile;
const profiles = { a: p('a', 'Ann'), b: p('b', 'bert'), c: p('c', 'Cleo'), d: p('d', 'Dana'), e: p('e', 'Ed'), me: p('me', 'Me') };
const conv = (otherUserId: string, lastMessageAt: string | null, kind: DmConversation['kind'] = 'pair'): DmConversation => ({ channelId: `dm-${otherUserId}`, otherUserId, lastMessageAt, kind });

describe('invite candidates', () => {
  const dms = [conv('a', '2026-01-01'), conv('c', '2026-03-01'), conv('me', '2026-04-01'), { channelId: 'g', lastMessageAt: '2026-05-01', kind: 'group' as const }];
  const friends = [{ userId: 'e' }, { userId: 'a' }, { userId: 'd' }, { userId: 'b' }];
  it.each([
    ['conversations newest first, then friends by name', new Set<string>(), '', ['c', 'a', 'b', 'd', 'e']],
    ['members of the server and people in the channel are left out', new Set(['c', 'd']), '', ['a', 'b', 'e']],
    ['the trimmed, lower-cased query filters by nickname', new Set<string>(), '  BeR ', ['b']],
    ['no match', new Set<string>(), 'zzz', []],
  ])('%s', (_, exclude, query, want) => {
    expect(inviteCandidates(dms, friends, profiles, exclude, query, 'me').map((x) => x.userId)).toEqual(want);
  });
});

describe('copying a link that is still being fetched', () => {
  it('writes the text directly once known when the pending write is refused', async () => {
    const clipboard = { write: vi.fn(async () => Promise.reject(new Error('NotAllowed'))), writeText: vi.fn(async () => undefined) };
    await copyWhenKnown(Promise.resolve('https://x/abc'), clipboard);
    expect(clipboard.writeText).toHaveBeenCalledWith('https://x/abc');
  });
  it('a text that never comes rejects with "copy cancelled" and writes nothing', async () => {
    const clipboard = { writeText: vi.fn(async () => undefined) };
    await expect(copyWhenKnown(Promise.reject(new Error('403')), clipboard)).rejects.toThrow('copy cancelled');
    expect(clipboard.writeText).not.toHaveBeenCalled();
  });
  it('a refused direct write fails', async () => {
    const clipboard = { writeText: vi.fn(async () => Promise.reject(new Error('denied'))) };
    await expect(copyWhenKnown(Promise.resolve('t'), clipboard)).rejects.toThrow('denied');
  });
});
