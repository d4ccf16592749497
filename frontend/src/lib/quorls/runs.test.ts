import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls: { type: string; payload: unknown; answer: (v: unknown) => void }[] = [];
vi.mock('../hub/lobby', () => ({
  hubCall: (type: string, payload: unknown) => new Promise((answer) => calls.push({ type, payload, answer })),
}));

const { newRun, RUN_LIFETIME_MS, RUN_PRUNE_AFTER_MS, EARLY_KEEP_MS, useCommandRunStore } = await import('./runs');
const { onCardEvent, pressAction } = await import('./cards');
const { useMessageStore } = await import('../stores/messageStore');

const now = 1_000_000;
const store = () => useCommandRunStore.getState();

beforeEach(() => {
  vi.spyOn(Date, 'now').mockImplementation(() => now);
  calls.length = 0;
  store().reset();
});

describe('command runs', () => {
  it('an answer that comes before its run marks the run answered once it is known', () => {
    store().answered('r1');
    expect(store().early).toEqual({ r1: now });
    store().started(newRun({ id: 'r1', channelId: 'c', quorlId: 'q', quorlName: 'Q', message: 'm', action: 'go' }));
    expect(store().runs.r1!.answered).toBe(true);
    expect(store().early).toEqual({});
    expect(store().lines).toEqual({});
  });

  it('a run leaves its line when answered, and old runs and early answers are pruned', () => {
    store().started(newRun({ id: 'r2', channelId: 'c', quorlId: 'q', quorlName: 'Q', message: 'm', action: 'go' }));
    expect(store().lines.m!.runs).toEqual(['r2']);
    store().answered('r2');
    expect(store().lines.m).toBeUndefined();

    store().answered('stray');
    store().pruned(now + EARLY_KEEP_MS);
    expect(Object.keys(store().runs)).toEqual(['r2']);
    expect(Object.keys(store().early)).toEqual(['stray']);
    store().pruned(now + EARLY_KEEP_MS + 1);
    expect(Object.keys(store().runs)).toEqual(['r2']);
    expect(store().early).toEqual({});
    store().pruned(now + RUN_LIFETIME_MS + RUN_PRUNE_AFTER_MS + 1);
    expect(store().runs).toEqual({});
  });
});

describe('pressing card actions', () => {
  const card = { blocks: [{ kind: 'actions', actions: [{ kind: 'tally', id: 'yes', label: 'Yes', count: 0 }, { kind: 'press', id: 'go', label: 'Go' }] }] };
  const message = {
    id: 'm1', channelId: 'c1', authorId: 'q1', authorNickname: 'Bot', authorAvatarUrl: null, content: '', createdAt: '2026-01-01T00:00:00Z',
    isEdited: false, attachments: [], embeds: [], reactions: [], replyToMessageId: null, replyTo: null, threadReplies: [], type: 0, card,
  };
  beforeEach(() => useMessageStore.setState({ messageCache: { c1: [message] } } as never));

  it('sends one "act" for two quick presses, and a press that started a run waits for it', async () => {
    const first = pressAction('c1', 'q1', 'Bot', 'm1', 'go');
    await pressAction('c1', 'q1', 'Bot', 'm1', 'go');
    expect(calls).toHaveLength(1);
    calls[0]!.answer({ id: 'run-9' });
    await first;
    expect(store().runs['run-9']).toMatchObject({ message: 'm1', action: 'go', answered: false });
    await pressAction('c1', 'q1', 'Bot', 'm1', 'go');
    expect(calls).toHaveLength(1);
    store().answered('run-9');
    void pressAction('c1', 'q1', 'Bot', 'm1', 'go');
    expect(calls).toHaveLength(2);
  });

  it('a tally press whose counts a "card.counts" already moved is not counted again', async () => {
    const tallyAnswered = vi.spyOn(useMessageStore.getState(), 'tallyAnswered').mockImplementation(() => undefined);
    const press = pressAction('c1', 'q1', 'Bot', 'm1', 'yes');
    expect(store().lines.m1!.pressing.yes).toEqual({ on: true });
    onCardEvent('card.counts', { id: 'm1', channel: 'c1', counts: { yes: 1 } });
    calls[0]!.answer({ on: true });
    await expect(press).resolves.toBe(true);
    expect(tallyAnswered).toHaveBeenCalledWith('c1', 'm1', 'yes', true, false);
    expect(store().lines.m1).toBeUndefined();
  });
});
