// The inbox button with its unread count, and the inbox panel it opens:
// mentions and voice invitations, newest first.
import { useMemo, useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { formatRelativeAge } from '../../lib/format/time';
import { clearInbox, dismissInbox, markInboxRead } from '../../lib/social/actions';
import { inboxBadge, inboxEntries, type InboxEntry } from '../../lib/social/model';
import { useNotificationStore } from '../../lib/stores/accountStores';
import { resolveNotificationPref, useSettingsStore } from '../../lib/stores/settingsStore';
import { useVoiceRosterStore } from '../../lib/stores/voiceRosterStore';
import { Avatar } from '../../ui/Avatar';
import { IconButton, TextButton, cx } from '../../ui/Button';
import { ContextMenu } from '../../ui/ContextMenu';
import { Icon } from '../../ui/Icon';
import { isCoarsePointer } from '../../lib/platform/platform';
import { navActions } from '../../lib/nav/navActions';

/** The voice call-back flow of the calls screens; until they plug in, a voice invitation opens its place. */
let callBack: (entry: InboxEntry) => void = (e) => {
  if (e.serverId) void navActions().openServer(e.serverId, e.channelId);
  else void navActions().openDm(e.channelId, '');
};
export function registerInboxCallBack(fn: (entry: InboxEntry) => void): void {
  callBack = fn;
}

function useEntries(): InboxEntry[] {
  const records = useNotificationStore((s) => s.notifications);
  return useMemo(() => inboxEntries(records), [records]);
}

function useBadge(entries: InboxEntry[]): number {
  const servers = useSettingsStore((s) => s.serverNotificationPrefs);
  const channels = useSettingsStore((s) => s.channelNotificationPrefs);
  return inboxBadge(entries, (serverId, channelId) => resolveNotificationPref(serverId ? servers[serverId] : null, channels[channelId]));
}

function open(e: InboxEntry): void {
  dismissInbox(e.id);
  if (e.type === 'voice_invite') return callBack(e);
  if (e.serverId) {
    void Promise.resolve(navActions().openServer(e.serverId, e.channelId));
    return;
  }
  void navActions().openDm(e.channelId, e.authorNickname ?? '');
}

function Entry({ e, openedAt, onClose }: { e: InboxEntry; openedAt: number; onClose: () => void }) {
  const t = useCatalog();
  const c = t.app.inbox;
  const live = useVoiceRosterStore((s) => (e.type === 'voice_invite' ? (s.voiceChannelPeers[e.channelId]?.length ?? 0) > 0 : false));
  const who = (e.type === 'mention' ? e.authorNickname : e.inviterNickname) ?? c.someone;
  const avatar = e.type === 'mention' ? e.authorAvatarUrl : e.inviterAvatarUrl;
  const where = e.serverId && e.channelName ? (e.type === 'mention' && e.channelType === 'Text' ? `#${e.channelName}` : e.channelName) : null;
  const headline = e.type === 'voice_invite' ? (where ? c.calledYouInto(who, where) : c.calledYou(who)) : where ? c.mentionedYouIn(who, where) : c.mentionedYou(who);
  const action =
    e.type !== 'voice_invite'
      ? null
      : live
        ? !e.serverId
          ? c.joinCallWith(who)
          : e.channelName
            ? c.joinRoom(e.channelName)
            : c.joinTheCall
        : c.callBack(who);
  const at = Date.parse(e.createdAt);
  return (
    <div
      role="button"
      tabIndex={0}
      title={e.type === 'mention' ? c.jumpToMessage : undefined}
      onClick={() => (onClose(), open(e))}
      onKeyDown={(k) => k.key === 'Enter' && k.target === k.currentTarget && (onClose(), open(e))}
      className="group relative flex cursor-pointer gap-3 rounded-lg px-3 py-2 hover:bg-control"
      data-inbox-entry={e.id}
      data-unread={!e.readAt || undefined}
    >
      {!e.readAt && <span className="absolute top-2 bottom-2 left-0 w-1 rounded-full bg-primary" aria-hidden="true" />}
      <span className="relative shrink-0">
        <Avatar name={who} src={avatar} size="md" />
        <span className="absolute -right-1 -bottom-1 flex h-5 w-5 items-center justify-center rounded-full bg-float text-primary" title={e.type === 'mention' ? c.mention : c.voiceInvite}>
          <Icon name={e.type === 'mention' ? 'at-sign' : 'phone'} size={12} />
        </span>
      </span>
      <span className="min-w-0 flex-1">
        <span className="block text-ui text-on">{headline}</span>
        {e.type === 'mention' && e.preview && <span className="block truncate text-label text-subtle" data-preview>{e.preview}</span>}
        <span className="block text-caption text-hint">
          {e.serverName ? `${e.serverName} · ` : ''}
          {Number.isFinite(at) ? formatRelativeAge(at, t, new Date(openedAt)) : ''}
        </span>
      </span>
      {action && (
        <IconButton
          icon="phone"
          shape="round"
          label={action}
          onClick={(k) => {
            k.stopPropagation();
            onClose();
            open(e);
          }}
        />
      )}
      <span className={cx(isCoarsePointer ? 'flex' : 'hidden group-hover:flex')}>
        <IconButton
          icon="x"
          size="xs"
          label={t.common.dismiss}
          onClick={(k) => {
            k.stopPropagation();
            dismissInbox(e.id);
          }}
        />
      </span>
    </div>
  );
}

function Panel({ anchor, onClose }: { anchor: Element; onClose: () => void }) {
  const t = useCatalog();
  const c = t.app.inbox;
  const entries = useEntries();
  const [openedAt] = useState(() => Date.now());
  const unread = entries.some((e) => !e.readAt);
  return (
    <ContextMenu x={0} y={0} anchor={anchor} onClose={onClose} minWidth={360}>
      <div className="flex max-h-[70vh] w-[min(24rem,calc(100vw-2rem))] flex-col" data-inbox-panel>
        <div className="flex items-center gap-2 px-3 py-2">
          <span className="flex-1 text-ui font-semibold text-on">{c.header}</span>
          {unread && <TextButton onClick={() => markInboxRead()}>{c.markAllRead}</TextButton>}
          {entries.length > 0 && (
            <TextButton tone="danger" onClick={() => clearInbox()}>
              {c.clear}
            </TextButton>
          )}
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto">
          {entries.length === 0 ? <p className="px-3 py-6 text-center text-label text-hint">{c.empty}</p> : entries.map((e) => <Entry key={e.id} e={e} openedAt={openedAt} onClose={onClose} />)}
        </div>
      </div>
    </ContextMenu>
  );
}

export function InboxButton() {
  const t = useCatalog();
  const entries = useEntries();
  const badge = useBadge(entries);
  const [openAt, setOpenAt] = useState<Element | null>(null);
  return (
    <>
      <IconButton
        icon="inbox"
        label={badge ? `${t.app.inbox.title} (${t.app.inbox.unread(badge)})` : t.app.inbox.title}
        pressed={!!openAt}
        onClick={(e) => setOpenAt(openAt ? null : e.currentTarget)}
        data-inbox-button
      >
        {badge > 0 && (
          <span className="absolute -top-0.5 -right-0.5 min-w-4 rounded-full bg-danger-strong px-1 text-center text-micro leading-4 font-bold text-white" data-inbox-badge>
            {badge > 99 ? '99+' : badge}
          </span>
        )}
      </IconButton>
      {openAt && <Panel anchor={openAt} onClose={() => setOpenAt(null)} />}
    </>
  );
}
