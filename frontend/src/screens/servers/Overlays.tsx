// Dialogs of the server screens: creating channels and sections, channel
// access, adding a server, and the server settings.
import { useNavigate } from '@tanstack/react-router';
import { useEffect, useMemo, useState, type FormEvent } from 'react';
import { errorText } from '../../lib/api/errors';
import { useCatalog } from '../../lib/i18n/locale';
import { handleInviteDeepLink } from '../../lib/invites/inviteLinks';
import { formatInviteCode, inviteLink, isCallLinkCode, parseInviteInput } from '../../lib/invites/invites';
import { useServerStore } from '../../lib/stores/serverStore';
import { ChannelType } from '../../lib/stores/types';
import { NoticeBox } from '../../ui/Bits';
import { Button } from '../../ui/Button';
import { OptionGroup } from '../../ui/Controls';
import { Dialog } from '../../ui/Dialog';
import { TextField } from '../../ui/TextField';
import { createChannel, setChannelAccess } from '../../lib/servers/channels';
import { editLayout } from '../../lib/servers/layout';
import { createServer, joinServer, landServer } from '../../lib/servers/servers';
import { createSection, sectionAccess } from '../../lib/servers/layoutModel';
import { ServerSettings } from './ServerSettings';
import { useServerUi } from './uiStore';

function CreateDialog() {
  const t = useCatalog();
  const create = useServerUi((s) => s.create);
  const close = useServerUi((s) => s.close);
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setName('');
    setError(null);
  }, [create]);
  if (!create) return null;
  const section = create.kind === 'section';
  const title = section ? t.channels.create.section : create.kind === 'voice' ? t.channels.create.voiceChannel : t.channels.create.textChannel;
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const trimmed = name.trim();
    if (!trimmed) return;
    setBusy(true);
    setError(null);
    try {
      if (section) {
        const id = crypto.randomUUID();
        const ok = await editLayout(create.serverId, (nodes) => createSection(nodes, id, trimmed, create.index ?? nodes.length));
        if (!ok) return;
      } else {
        await createChannel(create.serverId, trimmed, create.kind === 'voice' ? ChannelType.Voice : ChannelType.Text, create.sectionId);
      }
      close('create');
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open onClose={() => close('create')} title={title} static={busy}>
      <form onSubmit={(e) => void submit(e)} className="flex flex-col gap-3" data-create-dialog>
        <TextField
          autoFocus
          label={title}
          placeholder={section ? t.channels.create.sectionNamePlaceholder : t.channels.create.channelNamePlaceholder}
          value={name}
          maxLength={100}
          onChange={(e) => setName(e.target.value)}
        />
        {error && <NoticeBox>{error}</NoticeBox>}
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={() => close('create')} disabled={busy}>
            {t.common.cancel}
          </Button>
          <Button type="submit" loading={busy} disabled={!name.trim()}>
            {t.channels.create.submit}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

type Level = 'open' | 'locked' | 'hidden';

function AccessDialog() {
  const t = useCatalog();
  const target = useServerUi((s) => s.access);
  const close = useServerUi((s) => s.close);
  const channels = useServerStore((s) => s.channels);
  const roles = useServerStore((s) => (target ? s.rolesByServer[target.serverId] : undefined));
  const picked = useMemo(() => (target ? channels.filter((c) => target.channelIds.includes(c.id)) : []), [channels, target]);
  const [level, setLevel] = useState<Level>('open');
  const [allowed, setAllowed] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const shared = sectionAccess(picked);
    setLevel(shared.access ?? 'open');
    setAllowed(shared.roles);
    setError(null);
    // only when another dialog opens
  }, [target]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!target) return null;
  const choices = (roles ?? []).filter((r) => !r.isDefault);
  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      await setChannelAccess(target.serverId, target.channelIds, level, level === 'open' ? [] : allowed);
      close('access');
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const a = t.channels.access;
  return (
    <Dialog open onClose={() => close('access')} title={a.title} static={busy} description={target.sectionName ? a.section(target.sectionName) : undefined}>
      <div className="flex flex-col gap-3" data-access-dialog>
        {target.sectionName && <p className="text-label text-hint">{a.section(target.sectionName)}</p>}
        <OptionGroup<Level>
          label={a.title}
          layout="list"
          value={level}
          onChange={setLevel}
          options={(['open', 'locked', 'hidden'] as Level[]).map((v) => ({ value: v, label: `${a[v].label} — ${a[v].hint}` }))}
        />
        {level !== 'open' && (
          <>
            <div className="text-caption font-semibold text-hint uppercase">{a.roles}</div>
            {choices.length ? (
              <OptionGroup multiple label={a.roles} value={allowed} onChange={setAllowed} options={choices.map((r) => ({ value: r.id, label: r.name }))} />
            ) : (
              <p className="text-label text-hint">{a.noRoles}</p>
            )}
            <p className="text-caption text-hint">{a.always}</p>
          </>
        )}
        {error && <NoticeBox>{error}</NoticeBox>}
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={() => close('access')} disabled={busy}>
            {t.common.cancel}
          </Button>
          <Button onClick={() => void save()} loading={busy}>
            {t.common.save}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

function AddServerDialog() {
  const t = useCatalog();
  const open = useServerUi((s) => s.addServer);
  const close = useServerUi((s) => s.close);
  const navigate = useNavigate();
  const [mode, setMode] = useState<'join' | 'create'>('join');
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [created, setCreated] = useState<string | null>(null);
  useEffect(() => {
    if (!open) return;
    setMode('join');
    setText('');
    setError(null);
    setCreated(null);
  }, [open]);
  if (!open) return null;
  const openServer = (serverId: string) => void navigate({ to: '/servers/$serverId', params: { serverId } });
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    if (mode === 'create') {
      if (!text.trim()) return;
      setBusy(true);
      try {
        const answer = await createServer(text);
        await landServer(answer, openServer);
        const code = typeof answer.inviteCode === 'string' ? answer.inviteCode : null;
        if (code) setCreated(code);
        else close('addServer');
      } catch (err) {
        setError(errorText(err));
      } finally {
        setBusy(false);
      }
      return;
    }
    const parsed = parseInviteInput(text);
    if (!parsed.code) {
      if (parsed.problem) setError(parsed.problem === 'servers.add.notAnInvite' ? t.servers.add.notAnInvite : t.servers.add.notACode);
      return;
    }
    if (isCallLinkCode(parsed.code)) {
      // A call link joins the call: the join screen asks first.
      close('addServer');
      handleInviteDeepLink(`tolva://invite/${parsed.code}`);
      return;
    }
    setBusy(true);
    try {
      const answer = await joinServer(parsed.code);
      await landServer(answer, openServer);
      close('addServer');
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open onClose={() => close('addServer')} title={t.servers.add.title} static={busy}>
      {created ? (
        <div className="flex flex-col items-center gap-3 py-2" data-created-code>
          <div className="text-caption text-hint uppercase">{t.servers.add.codeLabel}</div>
          <div className="font-mono text-display tracking-widest">{formatInviteCode(created)}</div>
          <div className="text-label text-online">{t.servers.add.live(1)}</div>
          <Button variant="secondary" onClick={() => void navigator.clipboard?.writeText(inviteLink(created)).catch(() => undefined)}>
            {t.servers.copyLink}
          </Button>
          <Button onClick={() => close('addServer')}>{t.common.done}</Button>
        </div>
      ) : (
        <form onSubmit={(e) => void submit(e)} className="flex flex-col gap-3" data-add-server>
          <OptionGroup<'join' | 'create'>
            label={t.servers.add.title}
            layout="tiles"
            value={mode}
            onChange={(m) => (setMode(m), setError(null))}
            options={[
              { value: 'join', label: t.common.join },
              { value: 'create', label: t.servers.add.create },
            ]}
          />
          <TextField
            autoFocus
            label={mode === 'join' ? t.servers.add.inviteCode : t.servers.serverName}
            placeholder={mode === 'join' ? t.servers.add.inviteCodePlaceholder : t.servers.add.serverNamePlaceholder}
            value={text}
            maxLength={mode === 'create' ? 100 : 200}
            onChange={(e) => setText(e.target.value)}
            error={error ?? undefined}
          />
          <div className="flex justify-end gap-2">
            <Button variant="ghost" onClick={() => close('addServer')} disabled={busy}>
              {t.common.cancel}
            </Button>
            <Button type="submit" loading={busy} disabled={!text.trim()}>
              {mode === 'join' ? t.common.join : t.servers.add.create}
            </Button>
          </div>
        </form>
      )}
    </Dialog>
  );
}

export function ServerOverlays() {
  return (
    <>
      <CreateDialog />
      <AccessDialog />
      <AddServerDialog />
      <ServerSettings />
    </>
  );
}
