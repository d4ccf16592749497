// The incoming-call dialog: the inviter inside two expanding rings, the place
// of a server ring with the faces already in it, Decline and Join call. It
// stays away for a direct call whose conversation is open (the conversation's
// call panel answers there) and under do-not-disturb.
import { acceptInvite, declineInvite, type PendingVoiceInvite } from '../../lib/calls/calls';
import { useCatalog } from '../../lib/i18n/locale';
import { useAppStore } from '../../lib/stores/appStore';
import { useServerStore } from '../../lib/stores/serverStore';
import { useSettingsStore } from '../../lib/stores/settingsStore';
import { useVoiceRosterStore } from '../../lib/stores/voiceRosterStore';
import { Avatar } from '../../ui/Avatar';
import { Button } from '../../ui/Button';

export function usePendingInvite(): PendingVoiceInvite | null {
  return useAppStore((s) => (s.pendingVoiceInvite as PendingVoiceInvite | null) ?? null);
}

export function IncomingCallDialog() {
  const t = useCatalog().voice.call;
  const invite = usePendingInvite();
  const dnd = useSettingsStore((s) => s.doNotDisturb);
  const openConversation = useServerStore((s) => (s.activeServerId ? null : s.activeChannelId));
  const seated = useVoiceRosterStore((s) => (invite ? s.voiceChannelPeers[invite.channelId] : undefined));
  if (!invite || dnd) return null;
  const direct = invite.serverId === null;
  if (direct && openConversation === invite.channelId) return null;
  const name = invite.inviterNickname || t.someone;
  const people = seated ?? invite.peers;
  return (
    <div
      role="dialog"
      aria-modal="false"
      aria-label={direct ? t.incomingCallLabel(name) : t.voiceInviteLabel(name)}
      className="fixed left-1/2 top-6 z-50 flex w-[320px] -translate-x-1/2 flex-col items-center gap-3 rounded-xl border border-edge bg-card p-5 shadow-xl"
      data-incoming-call={direct ? 'direct' : 'server'}
      data-channel={invite.channelId}
    >
      <div className="relative flex h-24 w-24 items-center justify-center">
        <span className="absolute inset-0 animate-ping rounded-full bg-primary/25" />
        <span className="absolute inset-0 animate-ping rounded-full bg-primary/20" style={{ animationDelay: '1.1s' }} />
        <Avatar name={name} src={invite.inviterAvatarUrl} size="xl" />
      </div>
      <div className="text-center">
        <p className="text-heading font-semibold text-on" data-incoming-name>
          {name}
        </p>
        <p className="text-ui text-subtle">{direct ? t.isCalling : t.invitedYou}</p>
        {!direct && (
          <p className="text-label text-hint" data-incoming-place>
            {invite.channelName}
            {' · '}
            {invite.serverName}
          </p>
        )}
      </div>
      {!direct && people.length > 0 && (
        <div className="flex items-center gap-2" data-incoming-people={people.length}>
          <div className="flex -space-x-2">
            {people.slice(0, 3).map((p) => (
              <Avatar key={p.userId} name={p.displayName} src={p.avatarUrl} size="xs" />
            ))}
          </div>
          <span className="text-caption text-subtle">{t.peopleInCall(people.length)}</span>
        </div>
      )}
      <div className="flex w-full gap-2">
        <Button variant="danger" full onClick={() => declineInvite()} data-call-decline>
          {t.decline}
        </Button>
        <Button full onClick={() => void acceptInvite()} data-call-join>
          {t.joinCall}
        </Button>
      </div>
    </div>
  );
}
