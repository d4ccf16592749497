// A bot's form: the aside that holds it (with a button to open it) and the
// sheet where it is filled in and sent. Inputs go to the form's draft, so a
// closed sheet or a form the bot replaces keeps what was typed.
import { useMemo, useState } from 'react';
import { AppError, errorText } from '../../lib/api/errors';
import { CallError } from '../../lib/hub/protocol';
import { useCatalog } from '../../lib/i18n/locale';
import type { Catalog } from '../../lib/i18n/catalogs';
import { MessageText } from '../../lib/markup/MessageText';
import { submitForm } from '../../lib/quorls/cards';
import { canSend, fieldInput, formCheck, formOf, formValues, type FieldProblem, type Form, type FormContext, type FormField } from '../../lib/quorls/forms';
import { useFormDraftStore } from '../../lib/stores/accountStores';
import { useMessageStore } from '../../lib/stores/messageStore';
import { useServerStore } from '../../lib/stores/serverStore';
import type { Message } from '../../lib/stores/types';
import { Button } from '../../ui/Button';
import { Dialog } from '../../ui/Dialog';

/** The form message in the chat: its text and the button that opens the sheet. */
export function FormMessage({ message }: { message: Message }) {
  const t = useCatalog();
  const form = formOf(message.form);
  return (
    <div className="mt-1 flex flex-col items-start gap-2" data-form-message>
      {message.content !== '' && <MessageText text={message.content} withPreviews={false} />}
      {form ? (
        <Button size="sm" onClick={() => useFormDraftStore.setState({ open: { channelId: message.channelId, formId: message.id } })}>
          {t.message.quorl.openForm}
        </Button>
      ) : (
        <span className="text-label text-hint">{t.quorls.form.closed}</span>
      )}
    </div>
  );
}

type Named = { id: string; name: string };

function pickable(channelId: string): Record<'member' | 'channel' | 'role', Named[]> {
  const s = useServerStore.getState();
  const serverId = s.channelServerMap[channelId];
  if (!serverId) return { member: [], channel: [], role: [] };
  const channels = s.channelsCache[serverId] ?? (s.activeServerId === serverId ? s.channels : []);
  return {
    member: (s.membersCache[serverId] ?? []).map((m) => ({ id: m.userId, name: m.nickname ?? m.userId })),
    channel: channels.map((c) => ({ id: c.id, name: `#${c.name}` })),
    role: (s.rolesByServer[serverId] ?? []).filter((r) => !r.isDefault).map((r) => ({ id: r.id, name: r.name })),
  };
}

export function problemText(t: Catalog, field: FormField | undefined, p: FieldProblem): string {
  const x = t.quorls.form.problems;
  const limit = p.limit ?? 0;
  const when = (us: number) => new Date(us / 1000).toLocaleString(t.intlLocale ?? undefined, { dateStyle: 'medium', timeStyle: 'short' });
  switch (p.rule) {
    case 'short':
      return x.short(limit);
    case 'long':
      return x.long(limit);
    case 'pick':
      return x.pick(limit);
    case 'kind':
      return field?.kind === 'number' ? x.notNumber : field?.kind === 'choice' ? x.choice : x.otherKind;
    case 'low':
      return field?.kind === 'time' ? x.early(when(limit)) : x.low(limit);
    case 'high':
      return field?.kind === 'time' ? x.late(when(limit)) : x.high(limit);
    case 'needed':
    case 'on':
    case 'line':
    case 'whole':
    case 'minute':
    case 'choice':
    case 'member':
    case 'channel':
    case 'role':
      return x[p.rule];
    default:
      return t.quorls.form.check;
  }
}

function FieldInput({ field, input, onInput, options, invalid }: { field: FormField; input: unknown; onInput: (v: unknown) => void; options: Named[]; invalid: boolean }) {
  const t = useCatalog();
  const id = `form-field-${field.name}`;
  const base = 'w-full rounded-md border bg-control px-2 py-1.5 text-ui text-on outline-none ' + (invalid ? 'border-danger' : 'border-edge');
  const text = typeof input === 'string' ? input : '';
  switch (field.kind) {
    case 'toggle':
      return <input id={id} type="checkbox" checked={input === true} onChange={(e) => onInput(e.target.checked)} data-form-field={field.name} />;
    case 'choice': {
      const picked = Array.isArray(input) ? (input as string[]) : [];
      const many = (field.pick ?? 1) > 1;
      return (
        <div className="flex flex-wrap gap-2" role={many ? 'group' : 'radiogroup'} data-form-field={field.name}>
          {(field.choices ?? []).map((c) => (
            <label key={c.value} className="flex items-center gap-1 text-ui">
              <input
                type={many ? 'checkbox' : 'radio'}
                name={id}
                checked={picked.includes(c.value)}
                onChange={(e) => onInput(many ? (e.target.checked ? [...picked, c.value] : picked.filter((v) => v !== c.value)) : [c.value])}
              />
              {c.label}
            </label>
          ))}
        </div>
      );
    }
    case 'time':
      return <input id={id} type="datetime-local" step={60} className={base} value={text} onChange={(e) => onInput(e.target.value)} data-form-field={field.name} />;
    case 'member':
    case 'channel':
    case 'role':
      return (
        <select id={id} className={base} value={text} onChange={(e) => onInput(e.target.value)} data-form-field={field.name}>
          <option value="">{field.kind === 'member' ? t.quorls.form.findMember : t.message.quorl.choose}</option>
          {options.map((o) => (
            <option key={o.id} value={o.id}>{o.name}</option>
          ))}
        </select>
      );
    default:
      return (field.lines ?? 1) > 1 ? (
        <textarea id={id} rows={field.lines} className={base} value={text} onChange={(e) => onInput(e.target.value)} data-form-field={field.name} />
      ) : (
        <input id={id} type="text" inputMode={field.kind === 'number' ? 'decimal' : undefined} className={base} value={text} onChange={(e) => onInput(e.target.value)} data-form-field={field.name} />
      );
  }
}

function Sheet({ message, form }: { message: Message; form: Form }) {
  const t = useCatalog();
  const draft = useFormDraftStore((s) => s.drafts[message.id]);
  const [problems, setProblems] = useState<Record<string, FieldProblem>>({});
  const [notice, setNotice] = useState<string | null>(null);
  const [gone, setGone] = useState(false);
  const [sending, setSending] = useState(false);
  const lists = useMemo(() => pickable(message.channelId), [message.channelId]);
  const ctx: FormContext = useMemo(
    () => ({ member: lists.member.map((x) => x.id.toLowerCase()), channel: lists.channel.map((x) => x.id.toLowerCase()), role: lists.role.map((x) => x.id.toLowerCase()) }),
    [lists],
  );
  const name = message.authorNickname ?? t.message.someone;
  const close = () => useFormDraftStore.setState({ open: null });

  const setInput = (field: FormField, v: unknown) => {
    useFormDraftStore.setState((s) => ({
      drafts: { ...s.drafts, [message.id]: { inputs: { ...(s.drafts[message.id]?.inputs ?? {}), [field.name]: v }, changed: true } },
    }));
    setProblems((p) => {
      if (!(field.name in p)) return p;
      const next = { ...p };
      delete next[field.name];
      return next;
    });
    setNotice(null);
  };

  const send = async () => {
    const check = formCheck(form, draft, ctx);
    if (!canSend(check)) {
      setProblems(check.fields);
      setNotice(check.tooLong ? t.quorls.form.tooLong : t.quorls.form.check);
      return;
    }
    setSending(true);
    try {
      await submitForm(message.channelId, message.authorId, name, message.id, form.action, formValues(form, draft));
      useFormDraftStore.setState((s) => {
        const drafts = { ...s.drafts };
        delete drafts[message.id];
        return { drafts, open: s.open?.formId === message.id ? null : s.open };
      });
    } catch (err) {
      const refusal = err instanceof AppError && err.cause instanceof CallError ? err.cause : null;
      if (refusal?.why === 'gone') setGone(true);
      else if (refusal?.why === 'field' && refusal.rule === 'total') setNotice(t.quorls.form.tooLong);
      else if (refusal?.why === 'field' && refusal.field && form.fields.some((f) => f.name === refusal.field)) {
        setProblems((p) => ({ ...p, [refusal.field!]: { rule: refusal.rule ?? 'unknown', ...(refusal.limit !== null ? { limit: refusal.limit } : {}) } }));
      } else setNotice(errorText(err));
    } finally {
      setSending(false);
    }
  };

  return (
    <Dialog open onClose={close} title={t.message.quorl.fillIn(name)} size="md">
      <div className="flex flex-col gap-3 p-4" data-form-sheet={message.id}>
        {gone ? (
          <p className="text-ui text-hint" data-form-gone>{t.quorls.form.gone}</p>
        ) : (
          <>
            {form.text && <MessageText text={form.text} withPreviews={false} />}
            {form.fields.map((f) => {
              const p = problems[f.name];
              return (
                <div key={f.name} className="flex flex-col gap-1">
                  <label htmlFor={`form-field-${f.name}`} className="text-label font-semibold text-subtle">
                    {f.label ?? f.name}
                    {f.required && <span className="ml-1 text-caption text-hint">{t.quorls.form.needed}</span>}
                  </label>
                  <FieldInput field={f} input={fieldInput(f, draft)} onInput={(v) => setInput(f, v)} options={lists[f.kind as 'member'] ?? []} invalid={!!p} />
                  {p && <span className="text-caption text-danger" role="alert" data-form-problem={f.name}>{problemText(t, f, p)}</span>}
                </div>
              );
            })}
            <p className="text-caption text-hint">{t.quorls.form.answersGoTo(name)} {t.quorls.form.noPasswords}</p>
            {notice && <p className="text-label text-danger" role="alert" data-form-notice>{notice}</p>}
            <div className="flex justify-end gap-2">
              <Button variant="secondary" onClick={close}>{t.common.cancel}</Button>
              <Button loading={sending} onClick={() => void send()} data-form-send>{t.common.send}</Button>
            </div>
          </>
        )}
      </div>
    </Dialog>
  );
}

/** The open form, if it is still held. */
export function FormSheet() {
  const open = useFormDraftStore((s) => s.open);
  const message = useMessageStore((s) => (open ? (s.messageCache[open.channelId] ?? []).find((m) => m.id === open.formId) : undefined));
  const form = message ? formOf(message.form) : null;
  if (!open || !message || !form) return null;
  return <Sheet key={message.id} message={message} form={form} />;
}
