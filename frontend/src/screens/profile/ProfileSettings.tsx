// The settings window's rows for the user's own profile (the card with
// banner, avatar, colours, name and custom status; e-mail, password or
// keeping a guest account; signing out) and the general tab's blocked
// people, data export and account deletion, with the dialogs they open.
import { useEffect, useMemo, useState } from 'react';
import { HexColorPicker } from 'react-colorful';
import * as api from '../../lib/api/endpoints';
import { AppError, errorText } from '../../lib/api/errors';
import { enroll, logout } from '../../lib/auth/session';
import { passwordText, usernameText } from '../../lib/auth/fields';
import { useCatalog } from '../../lib/i18n/locale';
import {
  DEFAULT_PICKER_COLOUR, NICKNAME_MAX, STATUS_COUNTER_FROM, STATUS_MAX, bannerColourOf, colourFromInput, nameWithoutTag, normaliseStatus, statusLength,
} from '../../lib/profile/profileModel';
import { useAppStore } from '../../lib/stores/appStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { useProfileStore } from '../../lib/stores/profileStore';
import { trackOnboardingStep } from '../../lib/telemetry/telemetry';
import { Avatar, DisplayName } from '../../ui/Avatar';
import { Button, IconButton, TextButton } from '../../ui/Button';
import { Dialog } from '../../ui/Dialog';
import { ImageCropperDialog } from '../../ui/ImageCropperDialog';
import { confirm } from '../../ui/confirm';
import { ConsentLine } from '../auth/ConsentLine';
import { transferServerOwnership } from '../../lib/servers/servers';
import { Field } from '../settings/rows';
import { unblock } from '../../lib/social/actions';
import { useSocialStore } from '../../lib/stores/accountStores';
import { loadFirstMemberPage } from '../../lib/bootstrap/bootstrap';
import { useServerStore } from '../../lib/stores/serverStore';

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** Stores a profile answer (name, pictures, colours); other fields are ignored. */
function storeProfile(answer: Rec): void {
  const a = useAuthStore.getState();
  const pick = (k: string, held: string | null) => (k in answer ? str(answer[k]) : held);
  a.setProfile(pick('nickname', a.nickname), pick('avatarUrl', a.avatarUrl), pick('bannerUrl', a.bannerUrl), pick('bannerColor', a.bannerColor), pick('avatarColor', a.avatarColor));
  const self = a.userId;
  const ps = useProfileStore.getState();
  const held = self ? ps.profiles[self] : undefined;
  if (self && held) {
    const now = useAuthStore.getState();
    ps.setProfile({ ...held, nickname: now.nickname, avatarUrl: now.avatarUrl, bannerUrl: now.bannerUrl, bannerColor: now.bannerColor, avatarColor: now.avatarColor });
  }
}

// ---------------------------------------------------------------------------
// Colour control and image picker

export function ColourControl({ value, onChange }: { value: string; onChange: (c: string) => void }) {
  const [text, setText] = useState(value);
  const [last, setLast] = useState(value);
  useEffect(() => {
    setText(value);
    setLast(value);
  }, [value]);
  const report = (c: string) => {
    setLast(c);
    onChange(c);
  };
  return (
    <div className="flex flex-col gap-2" data-colour-control>
      <HexColorPicker
        color={last}
        onChange={(c) => {
          setText(c);
          report(c);
        }}
      />
      <input
        value={text}
        maxLength={7}
        placeholder="#000000"
        aria-label="#000000"
        className="h-9 w-32 rounded-md bg-control px-2 font-mono text-ui text-on outline-none"
        onChange={(e) => {
          setText(e.target.value);
          const c = colourFromInput(e.target.value);
          if (c) report(c);
        }}
        onBlur={() => !colourFromInput(text) && setText(last)}
        onKeyDown={(e) => e.key === 'Escape' && setText(last)}
      />
    </div>
  );
}

export interface ImagePickerProps {
  title?: string;
  onImage: (file: File) => void;
  colour?: { value: string | null; apply: (c: string) => void };
  stock?: { current: string | null; apply: (url: string) => Promise<void> };
  onClose: () => void;
}

type PickerTab = 'photo' | 'color' | 'avatar';

export function ImagePicker({ title, onImage, colour, stock, onClose }: ImagePickerProps) {
  const t = useCatalog();
  const p = t.profile.avatarPicker;
  const tabs: PickerTab[] = ['photo', ...(colour ? (['color'] as const) : []), ...(stock ? (['avatar'] as const) : [])];
  const [tab, setTab] = useState<PickerTab>('photo');
  const [error, setError] = useState<string | null>(null);
  const [pick, setPick] = useState(colour?.value ?? DEFAULT_PICKER_COLOUR);
  const [avatars, setAvatars] = useState<string[] | 'loading' | 'failed' | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const take = (file: File | undefined | null) => {
    if (!file) return;
    if (!file.type.startsWith('image/')) return setError(p.notImage);
    onImage(file);
  };
  useEffect(() => {
    if (tab !== 'photo') return;
    const onPaste = (e: ClipboardEvent) => take(Array.from(e.clipboardData?.files ?? [])[0]);
    window.addEventListener('paste', onPaste);
    return () => window.removeEventListener('paste', onPaste);
  });
  useEffect(() => {
    if (tab !== 'avatar' || (avatars !== null && avatars !== 'failed')) return;
    setAvatars('loading');
    api.getDefaultAvatars().then(
      (list) => setAvatars(Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : []),
      () => setAvatars('failed'),
    );
  }, [tab]); // eslint-disable-line react-hooks/exhaustive-deps
  const bare = (u: string | null) => (u ?? '').split('?')[0] ?? '';
  let input: HTMLInputElement | null = null;
  return (
    <Dialog open onClose={onClose} title={title ?? p.title} size="md">
      {tabs.length > 1 && (
        <div className="mb-3 flex gap-1" role="tablist">
          {tabs.map((x) => (
            <button key={x} type="button" role="tab" aria-selected={tab === x} onClick={() => setTab(x)} className={`rounded-md px-3 py-1 text-ui ${tab === x ? 'bg-control text-on' : 'text-subtle'}`}>
              {x === 'photo' ? p.photo : x === 'color' ? p.color : p.avatar}
            </button>
          ))}
        </div>
      )}
      {tab === 'photo' && (
        <div
          role="button"
          tabIndex={0}
          onClick={() => input?.click()}
          onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), input?.click())}
          onDragOver={(e) => e.preventDefault()}
          onDrop={(e) => {
            e.preventDefault();
            take(e.dataTransfer.files[0]);
          }}
          className="flex h-40 cursor-pointer flex-col items-center justify-center gap-1 rounded-xl border-2 border-dashed border-edge text-center"
          data-drop-zone
        >
          <span className="text-ui text-on">{p.drop}</span>
          <span className="text-label text-hint">{p.dropHint}</span>
          <input ref={(el) => void (input = el)} type="file" accept="image/*" hidden onChange={(e) => take(e.target.files?.[0])} data-image-input />
        </div>
      )}
      {tab === 'color' && colour && (
        <div className="flex flex-col items-start gap-3">
          <ColourControl value={pick} onChange={setPick} />
          <Button onClick={() => (colour.apply(pick), onClose())}>{p.applyColor}</Button>
        </div>
      )}
      {tab === 'avatar' && stock && (
        <div>
          {avatars === 'loading' || avatars === null ? (
            <p className="text-label text-hint">…</p>
          ) : avatars === 'failed' ? (
            <p className="text-label text-danger">{p.stockFailed}</p>
          ) : avatars.length === 0 ? (
            <p className="text-label text-hint">{p.stockEmpty}</p>
          ) : (
            <div className="grid grid-cols-5 gap-2">
              {avatars.map((u) => {
                const label = bare(u).split('/').pop()?.replace(/\.[^.]+$/, '') ?? '';
                return (
                  <button key={u} type="button" aria-pressed={chosen === u} title={label} aria-label={label} onClick={() => setChosen(u)} className={`rounded-full p-0.5 ${chosen === u ? 'ring-2 ring-primary' : ''}`}>
                    <img src={u} alt="" className="aspect-square w-full rounded-full object-cover" />
                  </button>
                );
              })}
            </div>
          )}
          <Button className="mt-3" disabled={!chosen || bare(chosen) === bare(stock.current)} onClick={() => chosen && void stock.apply(chosen).then(onClose, (err) => setError(errorText(err)))}>
            {p.useAvatar}
          </Button>
        </div>
      )}
      {error && <p className="mt-2 text-label text-danger" role="alert">{error}</p>}
    </Dialog>
  );
}

// ---------------------------------------------------------------------------
// Name and status

function NameEditor() {
  const t = useCatalog();
  const nickname = useAuthStore((s) => s.nickname);
  const isGuest = useAuthStore((s) => s.isGuest);
  const [open, setOpen] = useState(false);
  const [value, setValue] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [keep, setKeep] = useState(false);
  const start = () => {
    if (isGuest) {
      trackOnboardingStep('keep-opened', { from: 'name' });
      setKeep(true);
      return;
    }
    setValue(nameWithoutTag(nickname));
    setError(null);
    setOpen(true);
  };
  const save = async () => {
    const v = value.trim();
    if (v === nameWithoutTag(nickname)) return setOpen(false);
    if (v === '' || usernameText(v, t)) return;
    setBusy(true);
    try {
      storeProfile(await api.updateNickname(v));
      setOpen(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const rule = value.trim() === '' ? t.auth.field.empty : usernameText(value, t);
  return (
    <div>
      {open ? (
        <div className="flex flex-col gap-1">
          <div className="flex items-center gap-2">
            <input
              autoFocus
              value={value}
              maxLength={NICKNAME_MAX}
              onFocus={(e) => e.currentTarget.select()}
              onChange={(e) => (setValue(e.target.value), setError(null))}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void save();
                if (e.key === 'Escape') setOpen(false);
              }}
              aria-label={t.settings.profile.editUsername}
              className="h-9 min-w-0 flex-1 rounded-md bg-control px-2 text-ui text-on outline-none"
              data-nickname-field
            />
            <Button size="sm" loading={busy} onClick={() => void save()}>{t.common.save}</Button>
            <Button size="sm" variant="ghost" onClick={() => setOpen(false)}>{t.common.cancel}</Button>
          </div>
          {(error || rule) && <p className="text-label text-danger" role="alert">{error || rule}</p>}
        </div>
      ) : (
        <div className="flex items-center gap-2">
          <DisplayName name={nickname ?? ''} className="text-heading font-bold text-on" />
          <IconButton icon="pencil" size="xs" label={t.settings.profile.editUsername} onClick={start} data-edit-nickname />
        </div>
      )}
      {isGuest && <p className="text-label text-hint">{t.auth.guestRenameHint}</p>}
      {keep && <KeepAccountDialog onClose={() => setKeep(false)} />}
    </div>
  );
}

export function StatusEditor() {
  const t = useCatalog();
  const self = useAuthStore((s) => s.userId);
  const status = useProfileStore((s) => (self ? s.profiles[self]?.status ?? null : null));
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState('');
  const [error, setError] = useState<string | null>(null);
  const length = statusLength(normaliseStatus(value));
  const save = async (text: string) => {
    const v = normaliseStatus(text);
    if (statusLength(v) > STATUS_MAX) return setError(t.profile.status.tooLong(STATUS_MAX));
    if (v === (status ?? '')) return setEditing(false);
    try {
      const stored = await api.updateStatus(v === '' ? null : v);
      if (self) useProfileStore.getState().setStatus(self, stored);
      setEditing(false);
    } catch (err) {
      setError(errorText(err));
    }
  };
  if (!editing)
    return status ? (
      <div className="flex items-center gap-1">
        <button type="button" className="truncate text-label text-subtle hover:text-on" onClick={() => (setValue(status), setError(null), setEditing(true))} data-status>
          {status}
        </button>
        <IconButton icon="x" size="xs" label={t.profile.status.clear} onClick={() => void save('')} />
      </div>
    ) : (
      <TextButton onClick={() => (setValue(''), setError(null), setEditing(true))}>{t.profile.status.prompt}</TextButton>
    );
  return (
    <div className="flex flex-col gap-1">
      <input
        autoFocus
        value={value}
        aria-label={t.profile.status.field}
        onChange={(e) => (setValue(e.target.value), setError(null))}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey) void save(value);
          if (e.key === 'Escape') setEditing(false);
        }}
        onBlur={() => void save(value)}
        className="h-8 rounded-md bg-control px-2 text-label text-on outline-none"
        data-status-field
      />
      {length >= STATUS_COUNTER_FROM && <span className={`text-caption ${length > STATUS_MAX ? 'text-danger' : 'text-hint'}`}>{`${length} / ${STATUS_MAX}`}</span>}
      {error && <p className="text-label text-danger" role="alert">{error}</p>}
    </div>
  );
}

// ---------------------------------------------------------------------------
// The settings window's profile rows

type Crop = { kind: 'avatar' | 'banner'; file: File };

/** The profile card of the settings: banner, avatar, colours, name and custom status. */
export function ProfileCardRow() {
  const t = useCatalog();
  const a = useAuthStore();
  const [picker, setPicker] = useState<'avatar' | 'banner' | null>(null);
  const [crop, setCrop] = useState<Crop | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const upload = async (kind: 'avatar' | 'banner', blob: Blob) => {
    setBusy(true);
    setError(null);
    try {
      if (kind === 'avatar') storeProfile(await api.uploadAvatar(new File([blob], 'avatar.jpg', { type: 'image/jpeg' }), await bannerColourOf(blob)));
      else storeProfile(await api.uploadBanner(new File([blob], 'banner.jpg', { type: 'image/jpeg' })));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  // a failed colour change is dropped
  const setColour = (kind: 'avatar' | 'banner') => (c: string) =>
    void api.updateColors(kind === 'banner' ? c : null, kind === 'avatar' ? c : null).then(storeProfile, () => undefined);

  const bannerBg = a.bannerUrl ? `center / cover url("${a.bannerUrl}")` : a.bannerColor ?? 'linear-gradient(135deg, var(--tolva-primary), var(--tolva-primary-strong))';
  return (
    <div className="py-2" data-profile-tab>
      <div className="overflow-hidden rounded-xl border border-edge bg-card">
        <div className="relative h-32" style={{ background: bannerBg }} role="img" aria-label={t.settings.profile.bannerAlt} data-profile-banner>
          <span className="absolute top-2 right-2">
            <IconButton icon="pencil" variant="overlay" label={t.settings.profile.editBanner} disabled={busy} onClick={() => setPicker('banner')} />
          </span>
        </div>
        <div className="flex items-end gap-3 px-4 pb-4">
          <button type="button" className="-mt-10 rounded-full ring-4 ring-[var(--tolva-card)]" aria-label={t.settings.profile.changePhoto} disabled={busy} onClick={() => setPicker('avatar')} data-change-avatar>
            <Avatar name={a.nickname} src={a.avatarUrl} size="xl" colour={a.avatarColor ?? undefined} />
          </button>
          <div className="min-w-0 flex-1 pt-2">
            <NameEditor />
            <StatusEditor />
          </div>
        </div>
        {error && <p className="px-4 pb-3 text-label text-danger" role="alert">{error}</p>}
      </div>
      {picker && (
        <ImagePicker
          title={picker === 'banner' ? t.settings.profile.chooseBanner : undefined}
          onImage={(file) => (setPicker(null), setCrop({ kind: picker, file }))}
          colour={{ value: picker === 'avatar' ? a.avatarColor : a.bannerColor, apply: setColour(picker) }}
          stock={picker === 'avatar' ? { current: a.avatarUrl, apply: async (url) => storeProfile(await api.setDefaultAvatar(url)) } : undefined}
          onClose={() => setPicker(null)}
        />
      )}
      {crop && (
        <ImageCropperDialog
          file={crop.file}
          title={crop.kind === 'avatar' ? t.settings.profile.cropAvatar : t.settings.profile.cropBanner}
          aspect={crop.kind === 'avatar' ? 1 : 4}
          outputWidth={crop.kind === 'avatar' ? 256 : 1600}
          outputHeight={crop.kind === 'avatar' ? 256 : 400}
          cropShape={crop.kind === 'avatar' ? 'round' : 'rect'}
          onApply={(blob) => {
            const kind = crop.kind;
            setCrop(null);
            void upload(kind, blob);
          }}
          onCancel={() => {
            const kind = crop.kind;
            setCrop(null);
            setPicker(kind);
          }}
        />
      )}
    </div>
  );
}

export function EmailRow() {
  const t = useCatalog();
  const email = useAuthStore((s) => s.email);
  return (
    <Field label={t.settings.profile.email}>
      <span className="text-ui text-subtle" data-account-email>{email ?? t.settings.profile.noEmail}</span>
    </Field>
  );
}

/** The password row, or for a guest the account-type row with keeping the account. */
export function PasswordRow() {
  const t = useCatalog();
  const isGuest = useAuthStore((s) => s.isGuest);
  const [password, setPassword] = useState(false);
  const [keep, setKeep] = useState(false);
  return isGuest ? (
    <Field label={t.settings.profile.accountType} hint={t.settings.profile.guestKeep}>
      <Button size="sm" onClick={() => (trackOnboardingStep('keep-opened', { from: 'settings' }), setKeep(true))}>{t.settings.profile.keepAccount}</Button>
      {keep && <KeepAccountDialog onClose={() => setKeep(false)} />}
    </Field>
  ) : (
    <Field label={t.settings.profile.password}>
      <div className="flex items-center gap-3">
        <span className="tracking-widest text-subtle">••••••••</span>
        <Button size="sm" variant="secondary" onClick={() => setPassword(true)}>{t.settings.changePassword.title}</Button>
      </div>
      {password && <PasswordDialog onClose={() => setPassword(false)} />}
    </Field>
  );
}

/** Signing out; a guest is asked first, and the answer is recorded. */
export function SignOutRow() {
  const t = useCatalog();
  const isGuest = useAuthStore((s) => s.isGuest);
  const nickname = useAuthStore((s) => s.nickname) ?? '';
  const signOut = async () => {
    if (isGuest) {
      const g = t.auth.guestLogout;
      const ok = await confirm({ title: g.title, message: g.message, confirmLabel: g.confirm, danger: true });
      trackOnboardingStep('guest-logout', { outcome: ok ? 'left' : 'stayed' });
      if (!ok) return;
    }
    useAppStore.getState().closeSelfSettings();
    logout();
  };
  return (
    <Field label={t.settings.profile.session} hint={t.settings.profile.signedInAs(nickname)}>
      <Button variant="danger" size="sm" onClick={() => void signOut()}>{t.settings.profile.logOut}</Button>
    </Field>
  );
}

/** The people the user blocked, each with unblock. */
export function BlockedRow() {
  const t = useCatalog();
  const blocked = useSocialStore((s) => s.blocked);
  return (
    <Field label={t.settings.blocked.title}>
      {blocked.length === 0 ? (
        <p className="text-label text-hint">{t.settings.blocked.empty}</p>
      ) : (
        <ul className="flex flex-col gap-1" data-blocked-list>
          {blocked.map((b) => (
            <li key={b.userId} className="flex items-center gap-2 text-ui text-on">
              <Avatar name={b.nickname} src={b.avatarUrl} size="sm" colour={b.avatarColor ?? undefined} />
              <DisplayName name={b.nickname ?? t.common.unknown} className="flex-1 truncate" />
              <Button size="sm" variant="ghost" onClick={() => void unblock(b.userId).catch(() => undefined)}>{t.settings.blocked.unblock}</Button>
            </li>
          ))}
        </ul>
      )}
    </Field>
  );
}

// ---------------------------------------------------------------------------
// Password

export function PasswordDialog({ onClose }: { onClose: () => void }) {
  const t = useCatalog();
  const c = t.settings.changePassword;
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const nextProblem = next !== '' && next === current ? c.mustDiffer : passwordText(next, t);
  const againProblem = again !== '' && again !== next ? c.mismatch : '';
  const ready = current !== '' && next !== '' && again !== '' && !nextProblem && !againProblem;
  const submit = async () => {
    if (!ready || busy) return;
    setBusy(true);
    setError(null);
    try {
      await api.changePassword(current, next);
      setCurrent('');
      setNext('');
      setAgain('');
      setDone(true);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const field = (label: string, value: string, set: (v: string) => void, problem: string) => (
    <label className="flex flex-col gap-1 text-label text-subtle">
      {label}
      <input type="password" value={value} onChange={(e) => (set(e.target.value), setError(null))} className="h-9 rounded-md bg-control px-2 text-ui text-on outline-none" />
      {problem && <span className="text-danger">{problem}</span>}
    </label>
  );
  return (
    <Dialog open onClose={onClose} static={busy} title={c.title}>
      <form
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
        data-password-dialog
      >
        {field(c.current, current, setCurrent, '')}
        {field(c.new, next, setNext, nextProblem)}
        {field(c.confirm, again, setAgain, againProblem)}
        {error && <p className="text-label text-danger" role="alert">{error}</p>}
        {done && <p className="text-label text-online" role="status">{c.updated}</p>}
        <div className="flex justify-end gap-2">
          <Button variant="ghost" disabled={busy} onClick={onClose}>{done ? t.common.close : t.common.cancel}</Button>
          <Button type="submit" disabled={!ready} loading={busy}>{c.submit}</Button>
        </div>
      </form>
    </Dialog>
  );
}

// ---------------------------------------------------------------------------
// Keeping a guest account

export function KeepAccountDialog({ onClose }: { onClose: () => void }) {
  const t = useCatalog();
  const e = t.app.enroll;
  const nickname = useAuthStore((s) => s.nickname);
  const [name, setName] = useState(() => nameWithoutTag(nickname));
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const problems = [usernameText(name, t), email.trim() && /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email.trim()) ? '' : t.auth.field.email, passwordText(password, t) || (password ? '' : t.auth.field.password)];
  const submit = async () => {
    if (problems.some(Boolean) || busy) return;
    setBusy(true);
    setError(null);
    try {
      await enroll(email.trim(), password, name.trim());
      await api.acceptTerms().catch(() => undefined);
      setDone(true);
    } catch (err) {
      trackOnboardingStep('keep-refused', { status: err instanceof AppError ? err.status : null });
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  if (done)
    return (
      <Dialog open onClose={onClose} title={e.doneTitle}>
        <p className="text-ui text-subtle">{e.doneBody(<b>{useAuthStore.getState().nickname}</b>, <b>{email.trim()}</b>)}</p>
        <div className="mt-4 flex justify-end">
          <Button onClick={onClose}>{t.common.done}</Button>
        </div>
      </Dialog>
    );
  const input = (label: string, value: string, set: (v: string) => void, type = 'text', max?: number) => (
    <label className="flex flex-col gap-1 text-label text-subtle">
      {label}
      <input type={type} value={value} maxLength={max} onChange={(ev) => set(ev.target.value)} className="h-9 rounded-md bg-control px-2 text-ui text-on outline-none" />
    </label>
  );
  return (
    <Dialog open onClose={onClose} static={busy} title={e.title} description={e.intro}>
      <form className="flex flex-col gap-3" onSubmit={(ev) => (ev.preventDefault(), void submit())}>
        <p className="text-label text-subtle">{e.intro}</p>
        {error && <p className="text-label text-danger" role="alert">{error}</p>}
        {input(e.username, name, setName, 'text', NICKNAME_MAX)}
        {input(e.email, email, setEmail, 'email')}
        {input(e.password, password, setPassword, 'password')}
        <ConsentLine action={e.consentAction} inDialog />
        <Button type="submit" loading={busy}>{e.submit}</Button>
      </form>
    </Dialog>
  );
}

// ---------------------------------------------------------------------------
// Account group: data export and deletion

interface Preview {
  blockedBy: { serverId: string; name: string; iconUrl: string | null; otherMemberCount: number }[];
  serversToDelete: string[];
  quorlsToDelete: string[];
}

export function previewOf(r: Rec): Preview {
  const list = (x: unknown) => (Array.isArray(x) ? x : []);
  return {
    blockedBy: list(r.blockedBy).filter(isRec).map((s) => ({ serverId: String(s.serverId ?? ''), name: String(s.name ?? ''), iconUrl: str(s.iconUrl), otherMemberCount: Number(s.otherMemberCount ?? 0) })),
    serversToDelete: list(r.serversToDelete).map((s) => (isRec(s) ? String(s.name ?? '') : String(s))),
    quorlsToDelete: list(r.quorlsToDelete).map((q) => (isRec(q) ? String(q.name ?? '') : String(q))),
  };
}

function MemberFinder({ serverId, picked, onPick }: { serverId: string; picked: string | null; onPick: (userId: string) => void }) {
  const t = useCatalog();
  const self = useAuthStore((s) => s.userId);
  const members = useServerStore((s) => s.membersCache[serverId]);
  const [q, setQ] = useState('');
  const matches = (members ?? []).filter((m) => m.userId !== self && (m.nickname ?? '').toLowerCase().includes(q.trim().toLowerCase())).slice(0, 5);
  return (
    <div className="flex min-w-0 flex-1 flex-col gap-1">
      <input
        placeholder={t.settings.account.newOwner}
        aria-label={t.settings.account.newOwner}
        value={q}
        onChange={(e) => setQ(e.target.value)}
        className="h-8 rounded-md bg-bg px-2 text-label text-on outline-none"
      />
      {q.trim() !== '' &&
        matches.map((m) => (
          <button key={m.userId} type="button" aria-pressed={picked === m.userId} onClick={() => (onPick(m.userId), setQ(m.nickname ?? ''))} className={`flex items-center gap-2 rounded px-1 text-left text-label ${picked === m.userId ? 'bg-primary/20 text-on' : 'text-subtle hover:bg-bg'}`}>
            <Avatar name={m.nickname} src={m.avatarUrl} size="xs" />
            {m.nickname}
          </button>
        ))}
    </div>
  );
}

function DeleteDialog({ onClose, onDeleted }: { onClose: () => void; onDeleted: () => void }) {
  const t = useCatalog();
  const c = t.settings.account;
  const isGuest = useAuthStore((s) => s.isGuest);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [owners, setOwners] = useState<Record<string, string>>({});
  const load = useMemo(
    () => async () => {
      setPreview(null);
      try {
        const next = previewOf(await api.getDeleteAccountPreview());
        // the member lists of the servers in the way, for choosing their new owners
        await Promise.all(next.blockedBy.map((b) => (useServerStore.getState().membersCache[b.serverId] ? null : loadFirstMemberPage(b.serverId).catch(() => undefined))));
        setPreview(next);
      } catch (err) {
        setError(errorText(err));
      }
    },
    [],
  );
  useEffect(() => {
    setError(null);
    void load();
  }, [load]);
  const remove = async () => {
    setDeleting(true);
    setError(null);
    try {
      await api.deleteMyAccount();
      onDeleted();
    } catch (err) {
      setError(errorText(err));
      void load();
    } finally {
      setDeleting(false);
    }
  };
  return (
    <Dialog open onClose={onClose} static={deleting} title={isGuest ? c.deleteGuestAccount : c.deleteAccount}>
      <div className="flex flex-col gap-3" data-delete-dialog>
        {error && <p className="text-label text-danger" role="alert">{error}</p>}
        {!preview && !error && <p className="text-label text-hint">{c.checkingServers}</p>}
        {preview && preview.blockedBy.length > 0 && (
          <>
            <p className="text-ui text-on">{c.ownsServers(preview.blockedBy.length)}</p>
            {preview.blockedBy.map((s) => (
              <div key={s.serverId} className="flex flex-col gap-1 rounded-lg bg-control p-2" data-blocking-server={s.serverId}>
                <span className="text-ui font-semibold text-on">{s.name}</span>
                <span className="text-label text-subtle">{c.otherMembers(s.otherMemberCount)}</span>
                <div className="flex items-start gap-2">
                  <MemberFinder serverId={s.serverId} picked={owners[s.serverId] ?? null} onPick={(id) => setOwners((o) => ({ ...o, [s.serverId]: id }))} />
                  <Button
                    size="sm"
                    disabled={!owners[s.serverId]}
                    onClick={() => void transferServerOwnership(s.serverId, owners[s.serverId]!).then(load, (err) => setError(errorText(err)))}
                  >
                    {c.transfer}
                  </Button>
                </div>
              </div>
            ))}
            <div className="flex justify-end">
              <Button variant="ghost" onClick={onClose}>{t.common.cancel}</Button>
            </div>
          </>
        )}
        {preview && preview.blockedBy.length === 0 && (
          <>
            <p className="text-ui text-danger">{isGuest ? c.deleteGuestWarning : c.deleteWarning}</p>
            <div className="rounded-lg bg-control p-3">
              <p className="text-label font-semibold text-on">{c.consequencesTitle}</p>
              <p className="text-label text-subtle">{c.consequences}</p>
            </div>
            {preview.serversToDelete.length > 0 && <p className="text-label text-subtle">{c.serversDeletedToo(preview.serversToDelete.join(', '))}</p>}
            {preview.quorlsToDelete.length > 0 && <p className="text-label text-subtle">{c.quorlsDeletedToo(preview.quorlsToDelete.join(', '))}</p>}
            <div className="flex justify-end gap-2">
              <Button variant="ghost" disabled={deleting} onClick={onClose}>{t.common.cancel}</Button>
              <Button variant="danger" loading={deleting} onClick={() => void remove()}>{isGuest ? c.deleteGuestAccount : c.deleteAccount}</Button>
            </div>
          </>
        )}
      </div>
    </Dialog>
  );
}

export function ExportRow() {
  const t = useCatalog();
  const c = t.settings.account;
  const isGuest = useAuthStore((s) => s.isGuest);
  const [exporting, setExporting] = useState(false);
  const [line, setLine] = useState<string | null>(null);
  const exportData = async () => {
    setExporting(true);
    try {
      await api.requestDataExport();
      setLine(c.exportSent);
    } catch (err) {
      setLine(errorText(err));
    } finally {
      setExporting(false);
    }
  };
  return (
    <Field label={c.privacyGroup} hint={isGuest ? c.exportGuest : c.exportBody}>
      <Button size="sm" variant="secondary" disabled={isGuest} loading={exporting} onClick={() => void exportData()}>{c.exportButton}</Button>
      {line && <p className="mt-1 text-label text-subtle" role="status">{line}</p>}
    </Field>
  );
}

export function DeleteRow() {
  const t = useCatalog();
  const c = t.settings.account;
  const isGuest = useAuthStore((s) => s.isGuest);
  const [deleting, setDeleting] = useState(false);
  return (
    <Field label={c.dangerGroup} hint={isGuest ? c.deleteGuestBody : c.deleteBody}>
      <div data-account-group>
        <Button size="sm" variant="danger" onClick={() => setDeleting(true)}>{isGuest ? c.deleteGuestAccount : c.deleteAccount}</Button>
      </div>
      {deleting && (
        <DeleteDialog
          onClose={() => setDeleting(false)}
          onDeleted={() => {
            setDeleting(false);
            useAppStore.getState().closeSelfSettings();
            logout();
          }}
        />
      )}
    </Field>
  );
}
