import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const hub = vi.hoisted(() => ({ calls: [] as [string, unknown][], notified: [] as string[] }));

vi.mock('../hub/lobby', () => ({
  hubCall: vi.fn(async (type: string, payload: unknown) => void hub.calls.push([type, payload])),
  inviteCall: vi.fn(async (type: string, payload: unknown) => void hub.calls.push([type, payload])),
}));
vi.mock('../desktop/notifications', () => ({
  postNotification: vi.fn(async (title: string, body: string) => void hub.notified.push(`${title}|${body}`)),
}));
vi.mock('../voice/voice', () => ({ joinVoiceChannel: vi.fn(async () => undefined) }));

import { replayHold } from '../hub/replayHold';
import { useAppStore } from '../stores/appStore';
import { useServerStore } from '../stores/serverStore';
import { useSettingsStore } from '../stores/settingsStore';
import { useVoiceRosterStore } from '../stores/voiceRosterStore';
import { useVoiceStore } from '../voice/voiceStore';
import { takeAwaitedCall } from '../hub/events/channelMarks';
import { registerNavActions, resetNavActionsForTests } from '../nav/navActions';
import { evaluateRing, initRingtone, joinInvite, onCallInvite, onCallInviteGone, openInvites, pendingInvite, resetCalls } from './calls';

const ME = 'me';
const DM = 'dm-1';
const nowUs = () => Date.now() * 1000;
const invite = (o: Record<string, unknown> = {}) => ({ channel: DM, invitee: ME, inviteeName: 'Me', inviter: 'ann', inviterName: 'Ann', expires: nowUs() + 60e6, ...o });

let played = 0;
// The ring file that sounds now, as the audio element reports it.
let sounding: string | null = null;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.setItem('userId', ME);
  hub.calls.length = 0;
  hub.notified.length = 0;
  played = 0;
  sounding = null;
  vi.spyOn(window.HTMLMediaElement.prototype, 'play').mockImplementation(async function (this: HTMLMediaElement) {
    played++;
    sounding = this.dataset.file ?? null;
  });
  vi.spyOn(window.HTMLMediaElement.prototype, 'pause').mockImplementation(() => void (sounding = null));
  useServerStore.setState({ dmConversations: [{ channelId: DM, kind: 'pair', otherUserId: 'ann', lastMessageAt: null }] });
  useSettingsStore.getState().setDoNotDisturb(false);
  initRingtone();
});

afterEach(() => {
  resetCalls();
  useVoiceRosterStore.getState().reset();
  useVoiceStore.setState({ activeVoiceChannelId: null, connectionStatus: 'idle' });
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('the receiver', () => {
  it('rings once per channel, and the gone invitation clears it', () => {
    onCallInvite(invite());
    expect(pendingInvite()).toMatchObject({ channelId: DM, serverId: null, inviterNickname: 'Ann' });
    expect(sounding).toBe('/sounds/ring.mp3');
    onCallInvite(invite({ inviterName: 'Ann again' }));
    expect(hub.notified).toEqual(['Incoming call|Ann is calling…']);
    expect(pendingInvite()?.inviterNickname).toBe('Ann');
    // an invitation of someone else only reaches the roster
    onCallInvite(invite({ invitee: 'bo' }));
    expect(openInvites(DM).map((i) => i.inviteeId)).toEqual([ME, 'bo']);
    onCallInviteGone({ channel: DM, invitee: ME });
    expect(pendingInvite()).toBeNull();
    expect(sounding).toBeNull();
    expect(openInvites(DM).map((i) => i.inviteeId)).toEqual(['bo']);
  });

  it('reports the call missed at the ring time, heard or silent under do-not-disturb', () => {
    for (const dnd of [false, true]) {
      hub.calls.length = 0;
      played = 0;
      useSettingsStore.getState().setDoNotDisturb(dnd);
      onCallInvite(invite());
      expect(played).toBe(dnd ? 0 : 1);
      vi.advanceTimersByTime(17_999);
      expect(hub.calls).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(hub.calls).toEqual([['invite.missed', { channel: DM }]]);
      expect(pendingInvite()).toBeNull();
      expect(sounding).toBeNull();
    }
  });

  it('holds rings during a replay and drops the ones that expired meanwhile', () => {
    replayHold.start();
    onCallInvite(invite({ expires: nowUs() + 3e6 }));
    onCallInvite(invite({ channel: 'dm-2', expires: nowUs() + 60e6 }));
    expect(pendingInvite()).toBeNull();
    vi.advanceTimersByTime(5_000);
    replayHold.end();
    expect(pendingInvite()?.channelId).toBe('dm-2');
    expect(hub.notified).toHaveLength(1);
  });

  it('sweeps expired invitations every 5 s', () => {
    onCallInvite(invite({ invitee: 'bo', expires: nowUs() + 7e6 }));
    onCallInvite(invite({ invitee: 'cy', expires: nowUs() + 12e6 }));
    vi.advanceTimersByTime(5_000);
    expect(openInvites(DM).map((i) => i.inviteeId)).toEqual(['bo', 'cy']);
    vi.advanceTimersByTime(5_000);
    expect(openInvites(DM).map((i) => i.inviteeId)).toEqual(['cy']);
    vi.advanceTimersByTime(5_000);
    expect(useVoiceRosterStore.getState().voiceChannelInvites).toEqual({});
  });
});

describe('the caller', () => {
  const seat = (userId: string) => useVoiceRosterStore.getState().peerJoined(DM, { userId, displayName: userId, isStreaming: false, isCameraOn: false, avatarUrl: null });

  it('rings while alone with open invitations and stops when someone joins', () => {
    useVoiceStore.setState({ activeVoiceChannelId: DM, connectionStatus: 'connected' });
    seat(ME);
    expect(sounding).toBeNull();
    onCallInvite(invite({ invitee: 'ann', inviter: ME }));
    expect(sounding).toBe('/sounds/ring.mp3');
    seat('ann');
    expect(sounding).toBeNull();
    vi.advanceTimersByTime(20_000);
    expect(hub.calls).toEqual([]);
  });

  it('cancels every open invitation after the ring time alone, and rings again only after passing through none', () => {
    useVoiceStore.setState({ activeVoiceChannelId: DM, connectionStatus: 'connected' });
    seat(ME);
    onCallInvite(invite({ invitee: 'ann', inviter: ME }));
    onCallInvite(invite({ invitee: 'bo', inviter: ME }));
    vi.advanceTimersByTime(18_000);
    expect(hub.calls).toEqual([
      ['invite.cancel', { user: 'ann', channel: DM }],
      ['invite.cancel', { user: 'bo', channel: DM }],
    ]);
    expect(sounding).toBeNull();
    // a new invitation while still timed out does not ring
    const rings = played;
    onCallInvite(invite({ invitee: 'cy', inviter: ME }));
    evaluateRing();
    expect(sounding).toBeNull();
    expect(played).toBe(rings);
    for (const who of ['ann', 'bo', 'cy']) onCallInviteGone({ channel: DM, invitee: who });
    onCallInvite(invite({ invitee: 'cy', inviter: ME }));
    expect(sounding).toBe('/sounds/ring.mp3');
    expect(played).toBe(rings + 1);
  });
});

it('keeps the pending invite in the app store', () => {
  onCallInvite(invite({ server: 's1', serverName: 'Guild', channelName: 'Lounge', peers: [{ user: 'zed', name: 'Zed' }] }));
  expect(useAppStore.getState().pendingVoiceInvite).toMatchObject({ serverId: 's1', serverName: 'Guild', channelName: 'Lounge', peers: [{ userId: 'zed', displayName: 'Zed', avatarUrl: null }] });
  expect(hub.notified).toEqual(['Voice invite|Ann invited you to join Lounge']);
});

it('a server ring it joins waits for its call channel to be announced, unless that channel is open already', async () => {
  useServerStore.setState({ servers: [{ id: 'srv', name: 'S', iconUrl: null, ownerId: 'o' }] });
  // the call channel is not listed yet: opening the server lands on its text channel
  registerNavActions({ openServer: (serverId) => useServerStore.setState({ activeServerId: serverId, activeChannelId: 'general' }) });
  await joinInvite({ serverId: 'srv', serverName: 'S', channelId: 'call-1', inviterNickname: 'Ann' });
  expect(takeAwaitedCall('call-1')).toBe(true);
  registerNavActions({ openServer: (serverId, channelId) => useServerStore.setState({ activeServerId: serverId, activeChannelId: channelId ?? null }) });
  await joinInvite({ serverId: 'srv', serverName: 'S', channelId: 'call-2', inviterNickname: 'Ann' });
  expect(takeAwaitedCall('call-2')).toBe(false);
  resetNavActionsForTests();
});
