// The signed-in user's standing in a server, for deciding what to offer.
import { useMemo } from 'react';
import { useAuthStore } from '../../lib/stores/authStore';
import { useServerStore } from '../../lib/stores/serverStore';
import type { Member, Role, Server } from '../../lib/stores/types';
import { canInvite, canOpenServerSettings, hasPermission, isAdministrator, Permission } from '../../lib/permissions/permissions';

const NO_ROLES: Role[] = [];

export interface ServerAccess {
  server: Server | undefined;
  me: Member | null;
  roles: Role[];
  ownerId: string | undefined;
  isOwner: boolean;
  can: (bit: number) => boolean;
  admin: boolean;
  settings: boolean;
  invite: boolean;
}

export function useServerAccess(serverId: string | null): ServerAccess {
  const userId = useAuthStore((s) => s.userId);
  const server = useServerStore((s) => (serverId ? s.servers.find((x) => x.id === serverId) : undefined));
  const roles = useServerStore((s) => (serverId ? s.rolesByServer[serverId] ?? NO_ROLES : NO_ROLES));
  const cached = useServerStore((s) => (serverId && userId ? s.membersCache[serverId]?.find((m) => m.userId === userId) : undefined));
  return useMemo(() => {
    const ownerId = server?.ownerId;
    const isOwner = !!userId && ownerId === userId;
    // Before the member list arrives the owner is still known; others get nothing offered yet.
    const me: Member | null = cached ?? (isOwner && userId ? ({ userId, roleIds: [] } as unknown as Member) : null);
    const can = (bit: number) => hasPermission(me, roles, ownerId, bit);
    return {
      server,
      me,
      roles,
      ownerId,
      isOwner,
      can,
      admin: isAdministrator(me, roles, ownerId),
      settings: canOpenServerSettings(me, roles, ownerId),
      invite: server ? canInvite(me, roles, server) : false,
    };
  }, [server, roles, cached, userId]);
}

export { Permission };
