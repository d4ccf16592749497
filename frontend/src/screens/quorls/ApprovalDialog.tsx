// The dialog that adds a bot to a server: pick the server, then what the bot
// may hear and do, its permissions and where it reads, then add it.
import { useEffect, useMemo, useState } from 'react';
import { errorText } from '../../lib/api/errors';
import { useCatalog } from '../../lib/i18n/locale';
import { useQuorlApprovalStore } from '../../lib/stores/accountStores';
import { useServerStore } from '../../lib/stores/serverStore';
import type { Channel } from '../../lib/stores/types';
import { Avatar } from '../../ui/Avatar';
import { NoticeBox, Skeleton } from '../../ui/Bits';
import { Button } from '../../ui/Button';
import { Dialog } from '../../ui/Dialog';
import {
  approvalOf, approveQuorl, askWord, asksList, closeQuorlApproval, forgetRefusal, grantOf, isGranted, isRequired, loadChannels,
  quorlPageOf, reachesWholeServer, toggled, type Ask, type Asks, type Grant,
} from '../../lib/quorls/approval';

/** The three groups of asks with their toggles (used here and in the bots tab of server settings). */
export function AskGroups({ asks, grant, onToggle, disabled }: { asks: Asks; grant: Grant; onToggle: (ask: Ask) => void; disabled?: boolean }) {
  const t = useCatalog();
  const all = asksList(asks);
  const groups: [string, Ask['group']][] = [[t.quorls.approval.hears, 'hears'], [t.quorls.approval.does, 'does'], [t.quorls.approval.permissions, 'permissions']];
  return (
    <div className="flex flex-col gap-3">
      {groups.map(([title, group]) => {
        const list = all.filter((a) => a.group === group);
        if (!list.length) return null;
        return (
          <fieldset key={group} className="flex flex-col gap-1" data-ask-group={group}>
            <legend className="text-caption font-semibold text-hint uppercase">{title}</legend>
            {list.map((a) => {
              const required = isRequired(asks, a);
              const key = a.group === 'permissions' ? String(a.bit) : a.name;
              return (
                <label key={key} className="flex items-center gap-2 text-ui">
                  <input type="checkbox" checked={isGranted(grant, a)} disabled={disabled || required} onChange={() => onToggle(a)} data-ask={key} />
                  <span className="flex-1">{askWord(t, a)}</span>
                  {required && <span className="text-caption text-hint">{t.quorls.approval.needed}</span>}
                </label>
              );
            })}
          </fieldset>
        );
      })}
    </div>
  );
}

/** Every channel, or picked text channels shown as pills. */
export function WherePicker({
  serverId, picked, onChange, disabled, onLoaded,
}: { serverId: string; picked: string[] | null; onChange: (picked: string[] | null) => void; disabled?: boolean; onLoaded?: (channels: Channel[]) => void }) {
  const t = useCatalog();
  const [channels, setChannels] = useState<Channel[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [n, setN] = useState(0);
  useEffect(() => {
    let live = true;
    setFailed(false);
    loadChannels(serverId).then(
      (c) => {
        if (!live) return;
        setChannels(c);
        onLoaded?.(c);
      },
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [serverId, n]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <fieldset className="flex flex-col gap-2" data-where>
      <legend className="text-caption font-semibold text-hint uppercase">{t.quorls.approval.where}</legend>
      <label className="flex items-center gap-2 text-ui">
        <input type="radio" checked={picked === null} disabled={disabled} onChange={() => onChange(null)} data-where-all />
        {t.quorls.approval.everyChannel}
        <span className="text-caption text-hint">{t.quorls.approval.everyChannelHint}</span>
      </label>
      <label className="flex items-center gap-2 text-ui">
        <input type="radio" checked={picked !== null} disabled={disabled} onChange={() => onChange(picked ?? [])} data-where-some />
        {t.quorls.approval.pickChannels}
      </label>
      {picked !== null &&
        (failed ? (
          <div className="flex items-center gap-2 text-label text-danger">
            {t.quorls.approval.channelsFailed}
            <Button size="sm" variant="secondary" onClick={() => setN((x) => x + 1)}>{t.common.tryAgain}</Button>
          </div>
        ) : !channels ? (
          <Skeleton />
        ) : channels.length === 0 ? (
          <span className="text-label text-hint">{t.quorls.approval.noTextChannels}</span>
        ) : (
          <div className="flex flex-wrap gap-1" aria-label={t.quorls.approval.channelPicker}>
            {channels.map((c) => {
              const on = picked.includes(c.id);
              return (
                <button
                  key={c.id}
                  type="button"
                  disabled={disabled}
                  aria-pressed={on}
                  onClick={() => onChange(on ? picked.filter((x) => x !== c.id) : [...picked, c.id])}
                  className={`rounded-full border px-2 py-0.5 text-label ${on ? 'border-primary bg-primary/20 text-on' : 'border-edge text-subtle'}`}
                  data-where-channel={c.name}
                >
                  #{c.name}
                </button>
              );
            })}
          </div>
        ))}
    </fieldset>
  );
}

export function QuorlApprovalDialog() {
  const t = useCatalog();
  const a = t.quorls.approval;
  const state = useQuorlApprovalStore();
  const servers = useServerStore((s) => s.servers);
  const bot = useMemo(() => quorlPageOf(state.quorl), [state.quorl]);
  const [step, setStep] = useState<'server' | 'grant'>('server');
  const [serverId, setServerId] = useState<string | null>(null);
  const [grant, setGrant] = useState<Grant | null>(null);
  const [picked, setPicked] = useState<string[] | null>(null);

  useEffect(() => {
    setStep('server');
    setServerId(null);
    setPicked(null);
    setGrant(null);
  }, [state.quorlId]);
  useEffect(() => {
    if (bot) setGrant(grantOf(state.quorl));
  }, [bot, state.quorl]);
  useEffect(() => {
    if (state.serverIds?.length === 1) setServerId(state.serverIds[0]!);
  }, [state.serverIds]);

  if (!state.quorlId) return null;
  const choices = servers.filter((s) => state.serverIds?.includes(s.id));
  const server = servers.find((s) => s.id === serverId) ?? null;
  const change = (fn: () => void) => {
    forgetRefusal();
    fn();
  };
  const canAdd = !!server && !!bot && !!grant && !state.approving && (picked === null || picked.length > 0);

  let body;
  if (state.failed) body = <NoticeBox>{state.failed}</NoticeBox>;
  else if (!bot || state.serverIds === null || !grant) body = <p className="text-ui text-hint">{a.loading}</p>;
  else
    body = (
      <div className="flex flex-col gap-4">
        <div className="flex items-center gap-3">
          <Avatar name={bot.name} src={bot.avatarUrl} size="md" />
          <div className="flex flex-col">
            <span className="font-semibold" data-approval-name>{bot.name}</span>
            <span className="text-caption text-hint">
              {bot.ownerName ? a.madeBy(bot.ownerName) : null} {a.servers(bot.servers)}
            </span>
          </div>
        </div>
        {step === 'server' ? (
          choices.length === 0 ? (
            <>
              <NoticeBox>{a.noServers}</NoticeBox>
              <div className="flex justify-end">
                <Button variant="secondary" onClick={closeQuorlApproval}>{t.common.close}</Button>
              </div>
            </>
          ) : (
            <>
              <label className="flex flex-col gap-1 text-label text-subtle">
                {a.server}
                <select className="rounded-md border border-edge bg-control px-2 py-1.5 text-ui text-on" value={serverId ?? ''} onChange={(e) => setServerId(e.target.value || null)} data-approval-server>
                  <option value="">{a.serverPicker}</option>
                  {choices.map((s) => (
                    <option key={s.id} value={s.id}>{s.name}</option>
                  ))}
                </select>
              </label>
              <div className="flex justify-end">
                <Button disabled={!server} onClick={() => setStep('grant')}>{t.common.next}</Button>
              </div>
            </>
          )
        ) : (
          <>
            <AskGroups asks={bot.asks} grant={grant} onToggle={(ask) => change(() => setGrant(toggled(grant, ask)))} disabled={state.approving} />
            {server && <WherePicker serverId={server.id} picked={picked} onChange={(p) => change(() => setPicked(p))} disabled={state.approving} />}
            {picked !== null && reachesWholeServer(grant) && <p className="text-label text-hint" data-whole-server>{a.wholeServer}</p>}
            {state.refusal && <NoticeBox>{state.refusal}</NoticeBox>}
            <div className="flex justify-between gap-2">
              <Button variant="secondary" onClick={() => setStep('server')}>{t.common.back}</Button>
              <Button
                disabled={!canAdd}
                loading={state.approving}
                onClick={() => void approveQuorl(bot, server!, approvalOf(bot.id, grant, picked)).catch((err) => useQuorlApprovalStore.setState({ refusal: errorText(err), approving: false }))}
                data-approval-add
              >
                {state.approving && server ? a.joining(server.name) : a.add}
              </Button>
            </div>
          </>
        )}
      </div>
    );

  return (
    <Dialog open onClose={closeQuorlApproval} title={a.title} size="md">
      <div className="p-4" data-approval-dialog>{body}</div>
    </Dialog>
  );
}
