// The invite popover of a server or of a voice channel: people to send the
// server's link to (or, for a voice channel, to ring when the user is in that
// call, else to send the call's link to), and the link to copy.
import { useEffect, useMemo, useRef, useState } from 'react';
import { getPermanentInvite } from '../../lib/api/endpoints';
import { copyCallLink, sendCallLink } from '../../lib/calls/calls';
import { useCatalog } from '../../lib/i18n/locale';
import { inviteLink } from '../../lib/invites/invites';
import { useSocialStore } from '../../lib/stores/accountStores';
import { useAuthStore } from '../../lib/stores/authStore';
import { useProfileStore } from '../../lib/stores/profileStore';
import { useServerStore } from '../../lib/stores/serverStore';
import { useVoiceRosterStore } from '../../lib/stores/voiceRosterStore';
import { useVoiceStore } from '../../lib/voice/voiceStore';
import { Avatar } from '../../ui/Avatar';
import { cx, IconButton } from '../../ui/Button';
import { Icon } from '../../ui/Icon';
import { useCoarsePointer } from '../../ui/media';
import { SearchField } from '../../ui/TextField';
import { copyWhenKnown, inviteCandidates, sendServerLink } from './invite';

export const COPIED_MS = 2_000;

export function InvitePopover({ serverId, voiceChannelId, onBack }: { serverId: string; voiceChannelId?: string; onBack?: () => void }) {
  const t = useCatalog();
  const coarse = useCoarsePointer();
  const [query, setQuery] = useState('');
  const [sent, setSent] = useState<Record<string, true>>({});
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const conversations = useServerStore((s) => s.dmConversations);
  const members = useServerStore((s) => (s.activeServerId === serverId ? s.membersCache[serverId] : undefined));
  const friends = useSocialStore((s) => s.friends);
  const profiles = useProfileStore((s) => s.profiles);
  const selfId = useAuthStore((s) => s.userId);
  const inCall = useVoiceRosterStore((s) => (voiceChannelId ? s.voiceChannelPeers[voiceChannelId] : undefined));
  const ringing = useVoiceStore((s) => voiceChannelId !== undefined && s.activeVoiceChannelId === voiceChannelId);
  const list = useMemo(() => {
    const exclude = new Set([...(members ?? []).map((m) => m.userId), ...(inCall ?? []).map((p) => p.userId)]);
    return inviteCandidates(conversations, friends, profiles, exclude, query, selfId);
  }, [conversations, friends, profiles, members, inCall, query, selfId]);
  const pick = (userId: string) => {
    setSent((s) => ({ ...s, [userId]: true }));
    void (voiceChannelId ? sendCallLink(userId, voiceChannelId) : sendServerLink(userId, serverId));
  };
  const copy = () => {
    const copied = voiceChannelId
      ? copyCallLink(voiceChannelId).then((ok) => (ok ? undefined : Promise.reject(new Error('not copied'))))
      : copyWhenKnown(getPermanentInvite(serverId).then(inviteLink));
    copied.then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => undefined,
    );
  };
  return (
    <div
      className={cx('flex flex-col gap-2', coarse ? 'w-full' : 'w-[17.5rem]')}
      style={{ maxHeight: coarse ? '60vh' : '22rem' }}
      data-invite-popover
      onClick={(e) => e.stopPropagation()}
    >
      <div className="flex items-center gap-1">
        {onBack && <IconButton icon="chevron-left" label={t.common.back} size="sm" onClick={onBack} />}
        <SearchField autoFocus placeholder={ringing ? t.servers.invite.ringSomeone : t.servers.invite.sendLink} value={query} onChange={(e) => setQuery(e.target.value)} className="flex-1" />
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto">
        {list.length === 0 ? (
          <p className="px-2 py-3 text-label text-hint">{query.trim() ? t.servers.invite.noMatch : t.servers.invite.nobody}</p>
        ) : (
          list.map((c) => (
            <button
              key={c.userId}
              type="button"
              disabled={!!sent[c.userId]}
              onClick={() => pick(c.userId)}
              className="flex h-10 w-full items-center gap-2 rounded-md px-2 text-left text-ui hover:bg-control disabled:opacity-60"
            >
              <Avatar name={c.name} src={c.avatarUrl} size="xs" />
              <span className="min-w-0 flex-1 truncate">{c.name}</span>
              {sent[c.userId] && <span className="text-caption text-hint">{ringing ? t.servers.invite.ringing : t.servers.invite.linkSent}</span>}
            </button>
          ))
        )}
      </div>
      <button type="button" onClick={copy} className="flex h-9 items-center justify-center gap-2 rounded-md bg-control text-ui hover:bg-control-hi" data-copy-link>
        {copied ? (
          <>
            <Icon name="check" size={14} />
            {t.servers.invite.linkCopied}
          </>
        ) : (
          t.servers.copyLink
        )}
      </button>
    </div>
  );
}
