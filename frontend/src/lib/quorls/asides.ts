// The hub's bot answers that concern this user: asides (messages only this
// user sees, possibly with a form), messages that answer a command run, and
// forms that no longer exist.
import { messageFrom } from '../hub/events/handlers';
import { useAuthStore } from '../stores/authStore';
import { useFormDraftStore, type FormDraft } from '../stores/accountStores';
import { authorProfile, useMessageStore } from '../stores/messageStore';
import { useProfileStore } from '../stores/profileStore';
import type { Message } from '../stores/types';
import { carryDraft, formOf } from './forms';
import { useCommandRunStore } from './runs';

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);

function setDraft(formId: string, draft: FormDraft | null): void {
  useFormDraftStore.setState((s) => {
    const drafts = { ...s.drafts };
    if (draft) drafts[formId] = draft;
    else delete drafts[formId];
    return { drafts };
  });
}

/** Removes a form message (wherever it is held) and its draft; closes the sheet showing it. */
export function removeForm(formId: string): void {
  useMessageStore.setState((s) => {
    let changed = false;
    const messageCache: Record<string, Message[]> = {};
    for (const [ch, list] of Object.entries(s.messageCache)) {
      const kept = list.filter((m) => m.id !== formId);
      if (kept.length !== list.length) changed = true;
      messageCache[ch] = kept;
    }
    return changed ? { messageCache } : s;
  });
  setDraft(formId, null);
  if (useFormDraftStore.getState().open?.formId === formId) useFormDraftStore.setState({ open: null });
}

/** A run was answered: it leaves its line, and a form message it was sent from goes (unless it is `keep`). */
function runAnswered(runId: string, keep?: string): void {
  const run = useCommandRunStore.getState().runs[runId];
  useCommandRunStore.getState().answered(runId);
  if (run?.message && run.message !== keep) {
    const held = (useMessageStore.getState().messageCache[run.channelId] ?? []).find((m) => m.id === run.message);
    if (held?.form !== undefined) removeForm(run.message);
  }
}

export function onAside(d: Rec): void {
  const to = typeof d.to === 'string' && d.to !== '' ? d.to : null;
  const channelId = typeof d.channel === 'string' ? d.channel : '';
  if (to) runAnswered(to, typeof d.id === 'string' ? d.id : undefined);
  const list = useMessageStore.getState().messageCache[channelId];
  if (!list) return;
  const msg: Message = { ...messageFrom(d), aside: true };
  const form = formOf(d.form);
  if (form) msg.form = d.form;
  const held = list.find((m) => m.id === msg.id);
  if (msg.authorId) useProfileStore.getState().setProfile(authorProfile(msg, useProfileStore.getState().profiles[msg.authorId]));
  if (held) useMessageStore.setState((s) => ({ messageCache: { ...s.messageCache, [channelId]: (s.messageCache[channelId] ?? []).map((m) => (m.id === msg.id ? msg : m)) } }));
  else useMessageStore.getState().addMessage(msg);

  const draft = useFormDraftStore.getState().drafts[msg.id];
  if (!form) {
    if (draft) setDraft(msg.id, null);
  } else if (draft) {
    const prev = formOf(held?.form);
    setDraft(msg.id, prev ? carryDraft(prev, form, draft) : null);
  }
  if (form && to) useFormDraftStore.setState({ open: { channelId, formId: msg.id } });
}

/** A message carrying `run`: when that run is open here or the user started it, it is answered. */
export function onMessageRun(d: Rec): void {
  if (!isRec(d.run) || typeof d.run.id !== 'string') return;
  const runId = d.run.id;
  const known = runId in useCommandRunStore.getState().runs;
  if (known || d.run.user === useAuthStore.getState().userId) runAnswered(runId);
}

export function onFormGone(d: Rec): void {
  if (typeof d.id === 'string' && d.id !== '') removeForm(d.id);
}
