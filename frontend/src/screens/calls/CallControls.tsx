// The call's controls outside the call view: the conversation's call panel,
// the narrow layouts' call bar, the header's call button, the user menu's
// call items, the call record's actions and the call link card's join.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { acceptInvite, addToCall, callGroup, callUser, copyCallLink, declineInvite, takeCallLink } from '../../lib/calls/calls';
import { useCatalog } from '../../lib/i18n/locale';
import { createLogger } from '../../lib/log/logger';
import { openDm } from '../../lib/social/actions';
import { useAuthStore } from '../../lib/stores/authStore';
import { useProfileStore } from '../../lib/stores/profileStore';
import { useServerStore } from '../../lib/stores/serverStore';
import type { DmConversation, Message } from '../../lib/stores/types';
import { useVoiceRosterStore } from '../../lib/stores/voiceRosterStore';
import { joinVoiceChannel, leaveVoiceChannel, rejoinVoiceChannel, toggleMute } from '../../lib/voice/voice';
import { useVoiceStore } from '../../lib/voice/voiceStore';
import { Avatar } from '../../ui/Avatar';
import { MenuItem } from '../../ui/Bits';
import { Button, cx, IconButton, TextButton } from '../../ui/Button';
import { Icon } from '../../ui/Icon';
import { useWideLayout } from '../../ui/media';
import { useConversationName } from '../social/DmList';
import type { HeaderCallProps } from '../chat/ChatHeader';
import { usePendingInvite } from './IncomingCall';

const log = createLogger('Call');

export const PANEL_HEIGHT_KEY = 'dmVoiceOverlayHeight';
const PANEL_DEFAULT = 264;
const PANEL_MIN = 250;

function storedPanelHeight(): number {
  const v = Number(localStorage.getItem(PANEL_HEIGHT_KEY));
  return Number.isFinite(v) && v > 0 ? v : PANEL_DEFAULT;
}

const clampPanel = (h: number): number => Math.round(Math.min(Math.max(h, PANEL_MIN), window.innerHeight * 0.82));

const useSeated = (channelId: string) => useVoiceRosterStore((s) => s.voiceChannelPeers[channelId]);

/** A conversation's call panel above its messages. */
export function ConversationCallPanel({ channelId }: { channelId: string }) {
  const t = useCatalog().voice;
  const self = useAuthStore((s) => s.userId);
  const mine = useVoiceStore((s) => s.activeVoiceChannelId === channelId);
  const status = useVoiceStore((s) => s.connectionStatus);
  const muted = useVoiceStore((s) => s.isMuted);
  const speaking = useVoiceStore((s) => s.speakingPeerIds);
  const invite = usePendingInvite();
  const ringing = invite?.channelId === channelId;
  const seated = useSeated(channelId) ?? [];
  const others = seated.filter((p) => p.userId !== self);
  const [height, setHeight] = useState(storedPanelHeight);
  const [copied, setCopied] = useState(false);
  const drag = useRef<{ y: number; h: number } | null>(null);
  useEffect(() => {
    if (!copied) return;
    const id = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(id);
  }, [copied]);
  if (!mine && !ringing && others.length === 0) return null;

  const down = (e: ReactPointerEvent) => {
    drag.current = { y: e.clientY, h: height };
    (e.target as Element).setPointerCapture(e.pointerId);
  };
  const move = (e: ReactPointerEvent) => {
    if (drag.current) setHeight(clampPanel(drag.current.h + e.clientY - drag.current.y));
  };
  const up = () => {
    if (!drag.current) return;
    drag.current = null;
    localStorage.setItem(PANEL_HEIGHT_KEY, String(height));
  };
  const faces = mine ? seated : others;
  const state = mine ? status : ringing ? 'ringing' : 'offer';
  return (
    <div className="relative flex shrink-0 flex-col items-center justify-center gap-4 bg-panel" style={{ height: clampPanel(height) }} data-call-panel={state}>
      <div className="flex flex-wrap items-center justify-center gap-4">
        {faces.map((p) => (
          <div key={p.userId} className="flex flex-col items-center gap-1" data-call-face={p.displayName}>
            <span className={cx('rounded-full ring-2', speaking.has(p.userId) ? 'ring-online' : 'ring-transparent')} data-speaking={speaking.has(p.userId) ? '' : undefined}>
              <Avatar name={p.displayName} src={p.avatarUrl} size="lg" />
            </span>
            <span className="text-caption text-subtle">{p.displayName}</span>
          </div>
        ))}
        {mine && faces.length <= 1 && <span className="text-ui text-subtle" data-call-waiting>{t.tiles.calling}</span>}
      </div>
      <div className="flex items-center gap-2">
        {ringing ? (
          <>
            <Button variant="danger" onClick={() => declineInvite()} data-call-decline>
              {t.call.decline}
            </Button>
            <Button onClick={() => void acceptInvite()} data-call-join>
              {t.call.joinCall}
            </Button>
          </>
        ) : mine ? (
          <>
            <IconButton icon={muted ? 'mic-off' : 'mic'} label={muted ? t.controls.unmute : t.controls.mute} shape="round" variant="solid" pressed={muted} onClick={() => void toggleMute('button')} data-call-mute={muted ? 'on' : 'off'} />
            <IconButton
              icon="link"
              label={copied ? t.addPeople.linkCopied : t.addPeople.copyLink}
              shape="round"
              variant="solid"
              onClick={() => void copyCallLink(channelId).then(setCopied)}
              data-call-copy-link={copied ? 'copied' : ''}
            />
            <IconButton icon="phone-off" label={t.call.endCall} shape="round" variant="solid" tone="danger" onClick={() => void leaveVoiceChannel()} data-call-leave />
          </>
        ) : (
          <Button onClick={() => void joinVoiceChannel(channelId)} data-call-offer>
            {t.call.joinCall}
          </Button>
        )}
      </div>
      <div className="absolute inset-x-0 bottom-0 h-1.5 cursor-row-resize" onPointerDown={down} onPointerMove={move} onPointerUp={up} data-call-panel-resize />
    </div>
  );
}

function useCallName(channelId: string | null): string {
  const conversation = useServerStore((s) => (channelId ? s.dmConversations.find((c) => c.channelId === channelId) : undefined));
  const conversationName = useConversationName(conversation);
  const channelName = useServerStore((s) => {
    if (!channelId || conversation) return '';
    return s.channels.find((c) => c.id === channelId)?.name ?? '';
  });
  return conversation ? conversationName : channelName;
}

/** The compact call bar above the content on narrow layouts. */
export function CallBar() {
  const t = useCatalog();
  const v = t.voice;
  const wide = useWideLayout();
  const channelId = useVoiceStore((s) => s.activeVoiceChannelId);
  const openChannel = useServerStore((s) => s.activeChannelId);
  const status = useVoiceStore((s) => s.connectionStatus);
  const error = useVoiceStore((s) => s.transportError ?? s.voiceError);
  const sharing = useVoiceStore((s) => s.isScreenSharing);
  const muted = useVoiceStore((s) => s.isMuted);
  const sharer = useVoiceStore((s) => s.voicePeers.find((p) => p.isScreenSharing && p.userId !== useAuthStore.getState().userId) ?? null);
  const sharerNick = useProfileStore((s) => (sharer ? s.profiles[sharer.userId]?.nickname : undefined));
  const name = useCallName(channelId);
  if (wide || !channelId || channelId === openChannel) return null;
  const isDm = useServerStore.getState().dmConversations.some((c) => c.channelId === channelId);
  const open = () => {
    if (isDm) openDm(channelId, name);
    else {
      const serverId = useServerStore.getState().channelServerMap[channelId];
      if (serverId) void import('../../lib/nav/navActions').then(({ navActions }) => navActions().openServer(serverId, channelId));
    }
  };
  const line =
    status === 'error'
      ? (error ?? v.statusBar.couldntConnect)
      : status === 'connecting'
        ? v.statusBar.connecting
        : sharing
          ? v.stream.sharingYourScreen
          : sharer
            ? v.callBar.liveTapToWatch(sharerNick || sharer.displayName || v.call.someone)
            : v.callBar.connectedTapToOpen;
  return (
    <div className="flex h-12 shrink-0 items-center gap-2 border-b border-edge bg-panel px-3" data-call-bar={status}>
      <button type="button" className="flex min-w-0 flex-1 items-center gap-2 text-left" aria-label={v.callBar.opensTheCall} onClick={open} data-call-bar-open>
        <Icon name={status === 'connected' && (sharing || sharer) ? 'monitor' : 'headphones'} size={18} className="text-online" />
        <span className="flex min-w-0 flex-col">
          <span className="truncate text-label font-semibold text-on">{name}</span>
          <span className={cx('truncate text-caption', status === 'error' ? 'text-danger' : 'text-subtle')}>{line}</span>
        </span>
      </button>
      {status === 'error' ? (
        <TextButton onClick={() => void rejoinVoiceChannel()} data-call-bar-reconnect>
          {v.statusBar.reconnect}
        </TextButton>
      ) : (
        <IconButton icon={muted ? 'mic-off' : 'mic'} label={muted ? v.controls.unmute : v.controls.mute} shape="round" pressed={muted} onClick={() => void toggleMute('button')} data-call-bar-mute={muted ? 'on' : 'off'} />
      )}
      <IconButton icon="phone-off" label={v.statusBar.disconnect} shape="round" tone="danger" onClick={() => void leaveVoiceChannel()} data-call-bar-leave />
    </div>
  );
}

/** The header's call button of a conversation (or of a conversation not created yet). */
export function HeaderCallButton({ conversation, pendingUserId }: HeaderCallProps) {
  const t = useCatalog().chat.header;
  const self = useAuthStore((s) => s.userId);
  const channelId = conversation?.channelId ?? null;
  const mine = useVoiceStore((s) => channelId !== null && s.activeVoiceChannelId === channelId);
  const live = useVoiceRosterStore((s) => (channelId ? (s.voiceChannelPeers[channelId] ?? []).some((p) => p.userId !== self) : false));
  const [busy, setBusy] = useState(false);
  if (mine) return null;
  const begin = (): Promise<void> | undefined => {
    if (!conversation) return pendingUserId ? callUser(pendingUserId) : undefined;
    if (live) return joinVoiceChannel(conversation.channelId);
    if (conversation.kind === 'group') return callGroup(conversation.channelId);
    return conversation.otherUserId ? callUser(conversation.otherUserId) : undefined;
  };
  // while the call starts or joins the button spins and takes no second press
  const start = async () => {
    if (busy) return;
    const work = begin();
    if (!work) return;
    setBusy(true);
    try {
      await work;
    } finally {
      setBusy(false);
    }
  };
  return (
    <IconButton
      icon={busy ? 'loader' : 'phone'}
      label={live ? t.joinCall : t.startCall}
      disabled={busy}
      aria-busy={busy}
      className={busy ? '[&_svg]:animate-spin' : live ? '[&_svg]:animate-pulse' : undefined}
      onClick={() => void start()}
      data-header-call={live ? 'join' : 'start'}
    />
  );
}

/** The user menu's "Call" and, during a call the person is not in, "Invite to call". */
export function UserMenuCallItems({ userId, close }: { userId: string; close: () => void }) {
  const t = useCatalog().ui.userMenu;
  const self = useAuthStore((s) => s.userId);
  const active = useVoiceStore((s) => s.activeVoiceChannelId);
  const inIt = useVoiceRosterStore((s) => (active ? (s.voiceChannelPeers[active] ?? []).some((p) => p.userId === userId) : false));
  if (userId === self) return null;
  return (
    <>
      <MenuItem role="menuitem" onClick={() => (close(), void callUser(userId))} data-menu-call>
        {t.call}
      </MenuItem>
      {active && !inIt && (
        <MenuItem role="menuitem" onClick={() => (close(), void addToCall(userId))} data-menu-invite-call>
          {t.inviteToCall}
        </MenuItem>
      )}
    </>
  );
}

/** The actions of a call record: call back after a missed call, join an ongoing one. */
export function CallRecordActions({ message }: { message: Message }) {
  const t = useCatalog();
  const self = useAuthStore((s) => s.userId);
  const conversation = useServerStore((s) => s.dmConversations.find((c) => c.channelId === message.channelId));
  const seated = useSeated(message.channelId) ?? [];
  const inCall = useVoiceStore((s) => s.activeVoiceChannelId === message.channelId);
  const call = ((message as Message & { call?: Record<string, unknown> }).call ?? {}) as Record<string, unknown>;
  const status = String(call.state ?? call.status ?? '');
  if (status === 'missed' && conversation) {
    const back = () => (conversation.kind === 'group' ? void callGroup(conversation.channelId) : conversation.otherUserId ? void callUser(conversation.otherUserId) : undefined);
    return (
      <TextButton onClick={back} data-call-back>
        {t.message.call.callBack}
      </TextButton>
    );
  }
  if (status === 'ongoing' && seated.length > 0 && !inCall && !seated.some((p) => p.userId === self)) {
    return (
      <TextButton onClick={() => void joinVoiceChannel(message.channelId)} data-call-record-join>
        {t.common.join}
      </TextButton>
    );
  }
  return null;
}

/** The join button of a call link card. */
export function CallLinkJoin({ code }: { code: string }) {
  const t = useCatalog();
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const join = async () => {
    setBusy(true);
    setFailed(null);
    try {
      await takeCallLink(code);
    } catch (err) {
      log.warn("couldn't join through the call link:", err);
      setFailed(err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="flex flex-col gap-1">
      <Button size="sm" loading={busy} onClick={() => void join()} data-call-link-join>
        {t.common.join}
      </Button>
      {failed && <span className="text-caption text-danger">{failed}</span>}
    </div>
  );
}

export type { DmConversation };
