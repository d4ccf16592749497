// Server settings: general (name, ownership, deletion), invites, roles, bans and bots,
// each tab shown by permission and loaded on first open.
import { useNavigate } from '@tanstack/react-router';
import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { HexColorPicker } from 'react-colorful';
import * as api from '../../lib/api/endpoints';
import { errorText } from '../../lib/api/errors';
import { useCatalog } from '../../lib/i18n/locale';
import { inviteLink } from '../../lib/invites/invites';
import { canEditRole, effectiveBits, PERMISSION_ROWS } from '../../lib/permissions/permissions';
import { useServerStore } from '../../lib/stores/serverStore';
import { ChannelType, type Role } from '../../lib/stores/types';
import { channelsInLayoutOrder } from '../../lib/servers/layoutModel';
import { Avatar } from '../../ui/Avatar';
import { NoticeBox, Skeleton } from '../../ui/Bits';
import { Button, IconButton } from '../../ui/Button';
import { confirm } from '../../ui/confirm';
import { ImageFileButton } from '../../ui/Controls';
import { TabbedDialog, type DialogTab } from '../../ui/Dialog';
import { ImageCropperDialog } from '../../ui/ImageCropperDialog';
import { TextField } from '../../ui/TextField';
import { createRole, deleteRole, fetchRoles, reorderRoles, ROLE_FALLBACK_COLOUR, updateRole } from '../../lib/servers/roles';
import { removeServer, renameServer } from '../../lib/servers/servers';
import { EmojisTab } from './Emojis';
import { QuorlsTab } from '../quorls/QuorlsTab';
import { useServerUi } from './uiStore';
import { Permission, useServerAccess, type ServerAccess } from './useAccess';

type Rec = Record<string, unknown>;

/** Loads a tab's data once it opens; shows the tab's failure text when it cannot. */
function useTabData<T>(load: () => Promise<T>): { data: T | null; error: string | null; reload: () => void; set: (v: T) => void } {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [n, setN] = useState(0);
  useEffect(() => {
    let live = true;
    setError(null);
    load().then(
      (v) => live && setData(v),
      (err) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [n]); // eslint-disable-line react-hooks/exhaustive-deps
  return { data, error, reload: () => setN((x) => x + 1), set: setData };
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2 py-3">
      <h3 className="text-caption font-semibold text-hint uppercase">{title}</h3>
      {children}
    </section>
  );
}

type JoinNotice = { on: boolean; channel: string | null };

function joinNoticeOf(v: { on?: boolean; channel?: string | null } | null): JoinNotice {
  return { on: v?.on === true, channel: v?.channel ?? null };
}

/** Whether new members are announced, and in which text channel. */
function JoinNoticeSection({ serverId }: { serverId: string }) {
  const t = useCatalog();
  const j = t.servers.settings.joinNotice;
  const server = useServerStore((s) => s.servers.find((x) => x.id === serverId));
  const channels = useServerStore((s) => s.channelsCache[serverId] ?? (s.activeServerId === serverId ? s.channels : []));
  const layout = useServerStore((s) => s.serverLayouts[serverId]);
  const text = useMemo(() => channelsInLayoutOrder(layout, channels).filter((c) => c.type === ChannelType.Text), [layout, channels]);
  const notice = useTabData(async () => joinNoticeOf(await api.getJoinNotice(serverId)));
  const [error, setError] = useState<string | null>(null);
  if (notice.error) return <NoticeBox>{j.loadFailed}</NoticeBox>;
  if (!notice.data || !server) return <Skeleton />;
  const save = async (next: JoinNotice) => {
    const before = notice.data!;
    notice.set(next);
    setError(null);
    try {
      notice.set(joinNoticeOf(await api.saveJoinNotice(serverId, { name: server.name, iconUrl: server.iconUrl }, next)));
    } catch (err) {
      notice.set(before);
      setError(errorText(err));
    }
  };
  return (
    <Section title={j.section}>
      <label className="flex items-start gap-2 text-ui">
        <input type="checkbox" className="mt-1" checked={notice.data.on} onChange={() => void save({ ...notice.data!, on: !notice.data!.on })} />
        <span className="flex flex-col">
          <span>{j.label}</span>
          <span className="text-caption text-hint">{j.hint}</span>
        </span>
      </label>
      {notice.data.on && (
        <label className="flex items-center gap-2 text-label text-hint">
          {j.channel}
          <select className="h-9 flex-1 rounded-md bg-control px-2 text-ui text-on" value={notice.data.channel ?? ''} onChange={(e) => void save({ ...notice.data!, channel: e.target.value || null })}>
            <option value="">{j.noChannel}</option>
            {text.map((c) => (
              <option key={c.id} value={c.id}>
                #{c.name}
              </option>
            ))}
          </select>
        </label>
      )}
      {error && <NoticeBox>{error}</NoticeBox>}
    </Section>
  );
}

function GeneralTab({ access }: { access: ServerAccess }) {
  const t = useCatalog();
  const navigate = useNavigate();
  const close = useServerUi((s) => s.close);
  const server = access.server!;
  const [name, setName] = useState(server.name);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const members = useServerStore((s) => s.membersCache[server.id] ?? []);
  const [newOwner, setNewOwner] = useState('');
  const [iconFile, setIconFile] = useState<File | null>(null);
  const run = async (f: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await f();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const others = members.filter((m) => m.userId !== server.ownerId);
  return (
    <div className="flex flex-col divide-y divide-edge" data-settings-general>
      {access.admin && (
        <Section title={t.servers.settings.changeIcon}>
          <div className="flex items-center gap-3">
            <Avatar name={server.name} src={server.iconUrl} size="lg" />
            <ImageFileButton label={t.servers.settings.chooseIcon} className="inline-flex h-9 cursor-pointer items-center rounded-md bg-control px-3 text-ui" onFile={setIconFile} />
          </div>
          {iconFile && (
            <ImageCropperDialog
              file={iconFile}
              title={t.servers.settings.cropIcon}
              aspect={1}
              outputWidth={256}
              outputHeight={256}
              onCancel={() => setIconFile(null)}
              onApply={(blob) => {
                setIconFile(null);
                void run(async () => {
                  const answer = await api.uploadServerIcon(server.id, new File([blob], 'icon.jpg', { type: 'image/jpeg' }));
                  const iconUrl = typeof answer?.iconUrl === 'string' ? answer.iconUrl : null;
                  if (iconUrl) useServerStore.setState((s) => ({ servers: s.servers.map((x) => (x.id === server.id ? { ...x, iconUrl } : x)) }));
                });
              }}
            />
          )}
        </Section>
      )}
      {access.admin && (
        <Section title={t.servers.serverName}>
          <form
            className="flex items-end gap-2"
            onSubmit={(e) => {
              e.preventDefault();
              void run(() => renameServer(server.id, name));
            }}
          >
            <TextField className="flex-1" label={t.servers.serverName} value={name} maxLength={100} onChange={(e) => setName(e.target.value)} />
            <Button type="submit" loading={busy} disabled={!name.trim() || name.trim() === server.name}>
              {t.common.save}
            </Button>
          </form>
        </Section>
      )}
      {access.admin && <JoinNoticeSection serverId={server.id} />}
      {access.isOwner && (
        <Section title={t.servers.settings.transfer.section}>
          {others.length ? (
            <div className="flex items-end gap-2">
              <select aria-label={t.servers.settings.transfer.newOwner} className="h-10 flex-1 rounded-md bg-control px-2 text-ui" value={newOwner} onChange={(e) => setNewOwner(e.target.value)}>
                <option value="">{t.servers.settings.transfer.findMember}</option>
                {others.map((m) => (
                  <option key={m.userId} value={m.userId}>
                    {m.nickname ?? m.userId}
                  </option>
                ))}
              </select>
              <Button
                variant="secondary"
                disabled={!newOwner || busy}
                onClick={async () => {
                  const who = others.find((m) => m.userId === newOwner)?.nickname ?? t.servers.settings.transfer.thisMember;
                  const ok = await confirm({ title: t.servers.settings.transfer.confirmTitle, message: t.servers.settings.transfer.confirmBody(who), danger: true });
                  if (ok) void run(() => api.transferServerOwnership(server.id, newOwner).then(() => useServerStore.setState((s) => ({ servers: s.servers.map((x) => (x.id === server.id ? { ...x, ownerId: newOwner } : x)) }))));
                }}
              >
                {t.servers.settings.transfer.submit}
              </Button>
            </div>
          ) : (
            <p className="text-label text-hint">{t.servers.settings.transfer.noMembers}</p>
          )}
        </Section>
      )}
      {access.isOwner && (
        <Section title={t.servers.settings.dangerZone}>
          <Button
            variant="danger"
            disabled={busy}
            onClick={async () => {
              const d = t.servers.deleteServer;
              const ok = await confirm({
                title: d.title,
                message: `${d.thisWill} ${d.deletesChannels}, ${d.removesMembers}, ${d.deletesMessages}.`,
                confirmLabel: t.common.delete,
                danger: true,
              });
              if (!ok) return;
              void run(async () => {
                await removeServer(server.id, () => void navigate({ to: '/' }));
                close('settings');
              });
            }}
          >
            {t.servers.deleteServer.title}
          </Button>
        </Section>
      )}
      {error && <NoticeBox>{error}</NoticeBox>}
    </div>
  );
}

const EXPIRIES = [30, 60, 360, 1440, 10080, 43200, null] as const;
const USES = [null, 1, 5, 10, 25, 100] as const;

function InvitesTab({ serverId }: { serverId: string }) {
  const t = useCatalog();
  const inv = t.servers.invites;
  const list = useTabData(() => api.getInvites(serverId));
  const [expires, setExpires] = useState<number | null>(1440);
  const [uses, setUses] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const expiryText = (m: number | null) => (m === null ? inv.never : m < 60 ? inv.minutes(m) : m < 1440 ? inv.hours(m / 60) : inv.days(m / 1440));
  if (list.error) return <NoticeBox>{t.servers.settings.loadInvitesFailed}</NoticeBox>;
  if (!list.data) return <Skeleton />;
  const permanent = list.data.find((i) => i.permanent === true);
  const others = list.data.filter((i) => i !== permanent);
  const remove = async (i: Rec) => {
    if (i === permanent && !(await confirm({ title: inv.deletePermanentTitle, message: inv.deletePermanentBody, danger: true }))) return;
    try {
      await api.deleteInvite(serverId, String(i.id));
      list.reload();
    } catch (err) {
      setError(errorText(err));
    }
  };
  const row = (i: Rec) => (
    <div key={String(i.id)} className="flex items-center gap-2 rounded-md bg-control px-3 py-2 text-ui" data-invite={String(i.code)}>
      <span className="min-w-0 flex-1 truncate font-mono">{inviteLink(String(i.code))}</span>
      {typeof i.maxUses === 'number' && <span className="text-caption text-hint">{inv.usesOf(Number(i.uses ?? 0), i.maxUses)}</span>}
      <IconButton icon="trash" label={t.common.delete} onClick={() => void remove(i)} />
    </div>
  );
  return (
    <div className="flex flex-col gap-2" data-settings-invites>
      <Section title={inv.permanent}>{permanent ? row(permanent) : <p className="text-label text-hint">{inv.noPermanent}</p>}</Section>
      <Section title={inv.others}>
        {others.map(row)}
        <div className="flex flex-wrap items-end gap-2">
          <label className="flex flex-col gap-1 text-caption text-hint">
            {inv.expiresAfter}
            <select className="h-9 rounded-md bg-control px-2 text-ui text-on" value={String(expires)} onChange={(e) => setExpires(e.target.value === 'null' ? null : Number(e.target.value))}>
              {EXPIRIES.map((m) => (
                <option key={String(m)} value={String(m)}>
                  {expiryText(m)}
                </option>
              ))}
            </select>
          </label>
          <label className="flex flex-col gap-1 text-caption text-hint">
            {inv.uses}
            <select className="h-9 rounded-md bg-control px-2 text-ui text-on" value={String(uses)} onChange={(e) => setUses(e.target.value === 'null' ? null : Number(e.target.value))}>
              {USES.map((u) => (
                <option key={String(u)} value={String(u)}>
                  {u === null ? inv.noLimit : inv.useCount(u)}
                </option>
              ))}
            </select>
          </label>
          <Button
            onClick={async () => {
              setError(null);
              try {
                await api.createInvite(serverId, expires, uses);
                list.reload();
              } catch (err) {
                setError(errorText(err));
              }
            }}
          >
            {inv.make}
          </Button>
        </div>
      </Section>
      {error && <NoticeBox>{error}</NoticeBox>}
    </div>
  );
}

function BansTab({ serverId }: { serverId: string }) {
  const t = useCatalog();
  const bans = useTabData(() => api.getBans(serverId));
  const [error, setError] = useState<string | null>(null);
  if (bans.error) return <NoticeBox>{t.servers.settings.loadBansFailed}</NoticeBox>;
  if (!bans.data) return <Skeleton />;
  if (!bans.data.length) return <p className="text-label text-hint">{t.servers.bans.none}</p>;
  return (
    <div className="flex flex-col gap-1" data-settings-bans>
      {bans.data.map((b) => {
        const name = String(b.nickname ?? b.userId ?? '');
        return (
          <div key={String(b.userId)} className="flex items-center gap-2 rounded-md px-2 py-1.5 text-ui">
            <Avatar name={name} src={typeof b.avatarUrl === 'string' ? b.avatarUrl : null} size="sm" />
            <span className="min-w-0 flex-1 truncate">{name}</span>
            <Button
              size="sm"
              variant="secondary"
              onClick={async () => {
                try {
                  await api.unbanMember(serverId, String(b.userId));
                  bans.set(bans.data!.filter((x) => x !== b));
                } catch (err) {
                  setError(errorText(err));
                }
              }}
            >
              {t.servers.bans.unban}
            </Button>
          </div>
        );
      })}
      {error && <NoticeBox>{error}</NoticeBox>}
    </div>
  );
}

function RoleEditor({ role, access, serverId, canEdit }: { role: Role; access: ServerAccess; serverId: string; canEdit: boolean }) {
  const t = useCatalog();
  const r = t.servers.roles;
  const [name, setName] = useState(role.name);
  const [picking, setPicking] = useState(false);
  const [colour, setColour] = useState(role.color ?? ROLE_FALLBACK_COLOUR);
  useEffect(() => setName(role.name), [role.name]);
  useEffect(() => setColour(role.color ?? ROLE_FALLBACK_COLOUR), [role.color]);
  const giver = effectiveBits(access.me, access.roles, access.ownerId);
  const mayGrant = (bit: number) => access.isOwner || (giver & bit) === bit;
  const change = (c: Parameters<typeof updateRole>[2]) => void updateRole(serverId, role.id, c);
  const check = (label: string, on: boolean, disabled: boolean, flip: () => void, hint?: string, symbol?: string) => (
    <label key={label} className="flex items-start gap-2 py-1 text-ui">
      <input type="checkbox" className="mt-1" checked={on} disabled={disabled} onChange={flip} />
      {symbol && <span className="w-4 text-center text-hint" aria-hidden="true">{symbol}</span>}
      <span className="flex flex-col">
        <span>{label}</span>
        {hint && <span className="text-caption text-hint">{hint}</span>}
      </span>
    </label>
  );
  return (
    <div className="flex flex-col gap-2 px-2 pb-3" data-role-editor={role.name}>
      {!role.isDefault && (
        <div className="flex items-end gap-2">
          <TextField
            className="flex-1"
            label={r.newRole}
            value={name}
            disabled={!canEdit}
            maxLength={100}
            onChange={(e) => setName(e.target.value)}
            onBlur={() => name.trim() && name.trim() !== role.name && change({ name: name.trim() })}
          />
          <div className="relative">
            <button type="button" aria-label={r.pickColor} disabled={!canEdit} className="h-10 w-10 rounded-md border border-edge" style={{ background: colour }} onClick={() => setPicking((p) => !p)} />
            {picking && (
              <div className="absolute right-0 z-10 mt-1 rounded-lg bg-float p-2 shadow-xl" onMouseLeave={() => (setPicking(false), colour !== role.color && change({ color: colour }))}>
                <HexColorPicker color={colour} onChange={setColour} />
              </div>
            )}
          </div>
        </div>
      )}
      {!role.isDefault && check(r.administrator, role.isAdministrator, !canEdit, () => change({ isAdministrator: !role.isAdministrator }), r.administratorHint)}
      {!role.isDefault && check(r.hoist, role.isHoisted, !canEdit, () => change({ isHoisted: !role.isHoisted }), r.hoistHint)}
      {PERMISSION_ROWS.map((p) =>
        check(r.permissions[p.key], (role.permissions & p.bit) === p.bit, !canEdit || role.isAdministrator || !mayGrant(p.bit), () => change({ permissions: role.permissions ^ p.bit }), undefined, p.symbol),
      )}
      {!role.isDefault && canEdit && (
        <div>
          <Button
            variant="danger"
            size="sm"
            onClick={async () => {
              if (await confirm({ title: r.delete, message: role.name, danger: true, confirmLabel: t.common.delete })) deleteRole(serverId, role.id).catch(() => undefined);
            }}
          >
            {r.delete}
          </Button>
        </div>
      )}
    </div>
  );
}

function RolesTab({ serverId, access }: { serverId: string; access: ServerAccess }) {
  const t = useCatalog();
  const r = t.servers.roles;
  const roles = useServerStore((s) => s.rolesByServer[serverId]);
  const counts = useServerStore((s) => s.roleCounts[serverId]);
  const [open, setOpen] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!roles) fetchRoles(serverId).catch((err) => setError(errorText(err)));
  }, [serverId, roles]);
  const sorted = useMemo(() => [...(roles ?? [])].sort((a, b) => b.position - a.position), [roles]);
  if (!roles) return error ? <NoticeBox>{error}</NoticeBox> : <Skeleton />;
  const editable = (role: Role) => canEditRole(access.me, role, access.roles, access.ownerId);
  const movable = sorted.filter((x) => !x.isDefault && editable(x));
  const move = (role: Role, by: -1 | 1) => {
    const ids = movable.map((x) => x.id);
    const i = ids.indexOf(role.id);
    const j = i + by;
    if (i < 0 || j < 0 || j >= ids.length) return;
    [ids[i], ids[j]] = [ids[j]!, ids[i]!];
    // the roles above the editable ones keep their places at the top
    const fixed = sorted.filter((x) => !x.isDefault && !editable(x)).map((x) => x.id);
    void reorderRoles(serverId, [...fixed, ...ids]);
  };
  return (
    <div className="flex flex-col gap-1" data-settings-roles>
      <div>
        <Button
          size="sm"
          onClick={async () => {
            setError(null);
            try {
              const role = await createRole(serverId, r.newRole);
              setOpen(role.id);
            } catch (err) {
              setError(errorText(err));
            }
          }}
        >
          {r.create}
        </Button>
      </div>
      {error && <NoticeBox>{error}</NoticeBox>}
      {sorted.map((role) => {
        const canEdit = editable(role);
        const i = movable.indexOf(role);
        return (
          <div key={role.id} className="rounded-md bg-control/50" data-role={role.name}>
            <div className="flex h-10 items-center gap-2 px-2">
              <span className="h-3 w-3 rounded-full" style={{ background: role.color ?? ROLE_FALLBACK_COLOUR }} />
              <button type="button" className="min-w-0 flex-1 truncate text-left text-ui" aria-expanded={open === role.id} onClick={() => setOpen(open === role.id ? null : role.id)}>
                {role.isDefault ? r.defaultRole : role.name}
              </button>
              <span className="text-caption text-hint">{r.members(counts?.[role.id] ?? 0)}</span>
              {i >= 0 && (
                <>
                  <IconButton icon="chevron-down" className="[transform:rotate(180deg)]" label={r.moveUp} disabled={i === 0} onClick={() => move(role, -1)} />
                  <IconButton icon="chevron-down" label={r.moveDown} disabled={i === movable.length - 1} onClick={() => move(role, 1)} />
                </>
              )}
            </div>
            {open === role.id && <RoleEditor role={role} access={access} serverId={serverId} canEdit={canEdit || (role.isDefault && access.isOwner)} />}
          </div>
        );
      })}
    </div>
  );
}


export function ServerSettings() {
  const t = useCatalog();
  const target = useServerUi((s) => s.settings);
  const close = useServerUi((s) => s.close);
  const access = useServerAccess(target?.serverId ?? null);
  if (!target || !access.server || !access.settings) return null;
  const s = t.servers.settings.tabs;
  const id = target.serverId;
  const tabs: DialogTab[] = [{ id: 'general', label: s.general, content: <GeneralTab access={access} /> }];
  if (access.can(Permission.ManageInvites) || access.can(Permission.CreateInvites)) tabs.push({ id: 'invites', label: s.invites, content: <InvitesTab serverId={id} /> });
  if (access.can(Permission.ManageRoles)) tabs.push({ id: 'roles', label: s.roles, content: <RolesTab serverId={id} access={access} /> });
  if (access.can(Permission.ManageEmojis)) tabs.push({ id: 'emojis', label: s.emojis, content: <EmojisTab serverId={id} /> });
  if (access.can(Permission.BanMembers)) tabs.push({ id: 'bans', label: s.bans, content: <BansTab serverId={id} /> });
  if (access.admin) tabs.push({ id: 'quorls', label: s.quorls, content: <QuorlsTab serverId={id} /> });
  return (
    <TabbedDialog
      open
      size="lg"
      onClose={() => close('settings')}
      title={t.servers.settings.title(access.server.name)}
      tabs={tabs}
      {...(target.tab && tabs.some((x) => x.id === target.tab) ? { initialTab: target.tab } : {})}
    />
  );
}
