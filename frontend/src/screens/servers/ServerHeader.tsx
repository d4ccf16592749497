// The open server's header: its name, settings for those allowed, and the
// create menu (text channel, voice channel, section) for channel managers.
import { useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { useServerStore } from '../../lib/stores/serverStore';
import { MenuItem } from '../../ui/Bits';
import { IconButton } from '../../ui/Button';
import { ContextMenu } from '../../ui/ContextMenu';
import { useServerUi } from './uiStore';
import { Permission, useServerAccess } from './useAccess';

export function ServerHeader() {
  const t = useCatalog();
  const serverId = useServerStore((s) => s.activeServerId);
  const access = useServerAccess(serverId);
  const ui = useServerUi();
  const [anchor, setAnchor] = useState<Element | null>(null);
  if (!serverId || !access.server) return null;
  const manage = access.can(Permission.ManageChannels);
  return (
    <div className="flex h-12 shrink-0 items-center gap-1 border-b border-edge-deep pr-2 pl-4" data-server-header>
      <span className="min-w-0 flex-1 truncate text-ui font-semibold text-on">{access.server.name}</span>
      {manage && <IconButton icon="plus" label={t.channels.create.button} aria-haspopup="menu" onClick={(e) => setAnchor(e.currentTarget)} />}
      {access.settings && <IconButton icon="settings" label={t.servers.header.settings} onClick={() => ui.openSettings(serverId)} />}
      {anchor && (
        <ContextMenu x={0} y={0} anchor={anchor} onClose={() => setAnchor(null)}>
          <MenuItem onClick={() => (setAnchor(null), ui.openCreate(serverId, 'text'))}>{t.channels.create.textChannel}</MenuItem>
          <MenuItem onClick={() => (setAnchor(null), ui.openCreate(serverId, 'voice'))}>{t.channels.create.voiceChannel}</MenuItem>
          <MenuItem onClick={() => (setAnchor(null), ui.openCreate(serverId, 'section'))}>{t.channels.create.section}</MenuItem>
        </ContextMenu>
      )}
    </div>
  );
}
