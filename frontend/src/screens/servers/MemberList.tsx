// The open server's member list: grouped, virtualised, paged as it scrolls,
// with the user menu and moderation for those allowed.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { canActOn, canGrantRole } from '../../lib/permissions/permissions';
import { useAppStore } from '../../lib/stores/appStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { useProfileStore } from '../../lib/stores/profileStore';
import { useServerStore } from '../../lib/stores/serverStore';
import type { Member, Presence } from '../../lib/stores/types';
import { Avatar, DisplayName, type Presence as AvatarPresence } from '../../ui/Avatar';
import { MenuItem } from '../../ui/Bits';
import { Icon } from '../../ui/Icon';
import { confirm } from '../../ui/confirm';
import { ContextMenu } from '../../ui/ContextMenu';
import { useServerErrorStore } from '../../lib/servers/common';
import { banMember, kickMember, loadMoreMembers } from '../../lib/servers/members';
import { ROLE_FALLBACK_COLOUR, setMemberRoles } from '../../lib/servers/roles';
import { memberGroups } from './memberGroups';
import { Permission, useServerAccess, type ServerAccess } from './useAccess';

/** Rows drawn at first and added each time the list nears its end. */
export const ROWS_STEP = 100;
const ROW_H = 42;
const HEADER_H = 32;

type Row = { kind: 'header'; id: string; label: string; count: number } | { kind: 'member'; member: Member; colour: string | null };

const NO_MEMBERS: Member[] = [];

const avatarPresence = (p: Presence | undefined): AvatarPresence => (p === 'away' ? 'idle' : p === 'invisible' || p === undefined ? 'offline' : p);

/** The member's roles as toggles, limited to the roles the editor can grant. */
function MemberRoleItems({ serverId, member, access }: { serverId: string; member: Member; access: ServerAccess }) {
  const t = useCatalog();
  const live = useServerStore((s) => s.membersCache[serverId]?.find((m) => m.userId === member.userId)) ?? member;
  const roles = access.roles.filter((r) => !r.isDefault).sort((a, b) => b.position - a.position);
  if (!roles.length) return null;
  return (
    <div role="group" aria-label={t.servers.settings.tabs.roles} className="flex flex-col" data-member-roles>
      <div className="px-2 pt-1 text-caption font-semibold text-hint uppercase">{t.servers.settings.tabs.roles}</div>
      {roles.map((r) => {
        const held = live.roleIds.includes(r.id);
        return (
          <MenuItem
            key={r.id}
            role="menuitemcheckbox"
            aria-checked={held}
            disabled={!canGrantRole(access.me, r, access.roles, access.ownerId)}
            onClick={() => {
              const next = held ? live.roleIds.filter((x) => x !== r.id) : [...live.roleIds, r.id];
              setMemberRoles(serverId, member.userId, next).catch((err) => useServerErrorStore.getState().show(err));
            }}
          >
            <span className="flex items-center gap-2">
              <span className="h-2.5 w-2.5 rounded-full" style={{ background: r.color ?? ROLE_FALLBACK_COLOUR }} />
              {r.name}
              {held && <Icon name="check" size={12} />}
            </span>
          </MenuItem>
        );
      })}
    </div>
  );
}

export function MemberList() {
  const t = useCatalog();
  const serverId = useServerStore((s) => s.activeServerId);
  const members = useServerStore((s) => (s.activeServerId ? s.membersCache[s.activeServerId] ?? NO_MEMBERS : NO_MEMBERS));
  const page = useServerStore((s) => (s.activeServerId ? s.memberPages[s.activeServerId] : undefined));
  const profiles = useProfileStore((s) => s.profiles);
  const selfId = useAuthStore((s) => s.userId);
  const access = useServerAccess(serverId);
  const [drawn, setDrawn] = useState(ROWS_STEP);
  const [menu, setMenu] = useState<{ member: Member; x: number; y: number } | null>(null);
  const scroller = useRef<HTMLDivElement>(null);

  useEffect(() => setDrawn(ROWS_STEP), [serverId]);

  const groups = useMemo(
    () => memberGroups(members, access.roles, (m) => profiles[m.userId]?.presence ?? m.presence, page?.groups),
    [members, access.roles, profiles, page?.groups],
  );
  const rows = useMemo(() => {
    const out: Row[] = [];
    for (const g of groups) {
      const label = g.role ? g.role.name : g.id === 'offline' ? t.layout.members.offline : t.layout.members.online;
      out.push({ kind: 'header', id: g.id, label, count: g.total });
      for (const m of g.members) out.push({ kind: 'member', member: m, colour: topColour(m) });
    }
    return out.slice(0, drawn);
    function topColour(m: Member): string | null {
      const held = new Set(m.roleIds);
      const r = access.roles.filter((x) => held.has(x.id) && !x.isDefault).sort((a, b) => b.position - a.position)[0];
      return r ? r.color ?? ROLE_FALLBACK_COLOUR : null;
    }
  }, [groups, drawn, t, access.roles]);
  const total = page ? page.groups.reduce((a, g) => a + g.count, 0) || members.length : members.length;

  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: (i) => (rows[i]?.kind === 'header' ? HEADER_H : ROW_H),
    overscan: 8,
  });

  const onScroll = () => {
    const el = scroller.current;
    if (!el || !serverId) return;
    if (el.scrollTop + el.clientHeight * 2 < el.scrollHeight) return;
    setDrawn((n) => n + ROWS_STEP);
    void loadMoreMembers(serverId).catch(() => undefined);
  };

  if (!serverId) return null;
  const kickable = (m: Member) => canActOn(access.me, m, access.roles, access.ownerId, Permission.KickMembers);
  const bannable = (m: Member) => canActOn(access.me, m, access.roles, access.ownerId, Permission.BanMembers);

  const openMenu = (e: MouseEvent, member: Member) => {
    e.preventDefault();
    setMenu({ member, x: e.clientX, y: e.clientY });
  };

  return (
    <div ref={scroller} onScroll={onScroll} className="h-full min-h-0 flex-1 overflow-y-auto px-2" data-member-list>
      <div className="px-2 pt-3 pb-1 text-caption font-semibold text-hint uppercase" data-member-total={total}>
        {t.layout.members.header(total)}
      </div>
      <div style={{ height: virtual.getTotalSize(), position: 'relative' }}>
        {virtual.getVirtualItems().map((v) => {
          const row = rows[v.index]!;
          const style = { position: 'absolute' as const, top: 0, left: 0, right: 0, transform: `translateY(${v.start}px)`, height: v.size };
          if (row.kind === 'header')
            return (
              <div key={`h:${row.id}`} style={style} className="flex items-end px-2 pb-1 text-caption font-semibold text-hint uppercase" data-member-group={row.id}>
                {row.label} — {row.count}
              </div>
            );
          const m = row.member;
          const p = profiles[m.userId];
          const presence = p?.presence ?? m.presence;
          const name = p?.nickname ?? m.nickname ?? '';
          const off = presence === 'offline' || presence === 'invisible';
          return (
            <div
              key={m.userId}
              style={style}
              role="button"
              tabIndex={0}
              data-member={name}
              data-presence={presence}
              onClick={(e) => useAppStore.getState().openProfileModal(m.userId, (e.currentTarget as HTMLElement).getBoundingClientRect())}
              onContextMenu={(e) => openMenu(e, m)}
              className="flex cursor-pointer items-center gap-2 rounded-md px-2 text-ui hover:bg-control"
            >
              <span className={off ? 'opacity-50' : undefined}>
                <Avatar name={name} src={p?.avatarUrl ?? m.avatarUrl} presence={avatarPresence(presence)} size="sm" />
              </span>
              <DisplayName name={name} className={off ? 'truncate text-hint' : 'truncate'} />
              {m.userId === access.ownerId && <span title={t.layout.members.serverOwner} aria-label={t.layout.members.serverOwner} className="text-hint"><Icon name="crown" size={12} /></span>}
              {row.colour && !off && <span className="ml-auto h-2 w-2 shrink-0 rounded-full" style={{ background: row.colour }} />}
            </div>
          );
        })}
      </div>
      {menu && (
        <ContextMenu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          {menu.member.userId === selfId ? (
            <MenuItem onClick={() => (setMenu(null), useAppStore.getState().openSelfSettings('profile'))}>{t.layout.members.profile}</MenuItem>
          ) : (
            <>
              <MenuItem onClick={() => (setMenu(null), useAppStore.getState().openProfileModal(menu.member.userId))}>{t.layout.members.profile}</MenuItem>
              {access.can(Permission.ManageRoles) && (
                <MemberRoleItems serverId={serverId} member={menu.member} access={access} />
              )}
              {kickable(menu.member) && (
                <MenuItem variant="danger" onClick={() => (setMenu(null), void kickMember(serverId, menu.member.userId))}>
                  {t.layout.members.kick(menu.member.nickname ?? t.layout.members.thisMember)}
                </MenuItem>
              )}
              {bannable(menu.member) && (
                <MenuItem
                  variant="danger"
                  onClick={async () => {
                    const target = menu.member;
                    setMenu(null);
                    const name = target.nickname ?? t.layout.members.thisMember;
                    const ok = await confirm({ title: t.layout.members.banTitle(name), message: t.layout.members.banBody, confirmLabel: t.layout.members.banConfirm, danger: true });
                    if (ok) void banMember(serverId, target.userId);
                  }}
                >
                  {t.layout.members.ban(menu.member.nickname ?? t.layout.members.thisMember)}
                </MenuItem>
              )}
            </>
          )}
        </ContextMenu>
      )}
    </div>
  );
}
