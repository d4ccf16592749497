// Bot slash commands: each server's command list (cached, reloaded when the
// hub says it changed), completion, parsing of a typed command line into a
// command and its option values, and running it through the hub.
import { getServerCommands } from '../api/endpoints';
import { hubCall } from '../hub/lobby';
import { createLogger } from '../log/logger';

const log = createLogger('Commands');

export interface CommandOption {
  name: string;
  kind: string;
  required?: boolean;
  choices?: { value: string; label: string }[];
}
export interface Command {
  name: string;
  options: CommandOption[];
}
export interface CommandEntry {
  quorl: string;
  quorlName: string;
  avatarUrl: string | null;
  command: Command;
}
interface ServerList {
  quorl: string;
  name: string;
  avatarUrl?: string | null;
  channels?: string[];
  commands: Command[];
}

// ---------------------------------------------------------------------------
// The cache

const cache = new Map<string, { lists: ServerList[] | null; stale: boolean; loading: Promise<void> | null }>();

function slot(serverId: string) {
  let s = cache.get(serverId);
  if (!s) cache.set(serverId, (s = { lists: null, stale: true, loading: null }));
  return s;
}

function validList(v: unknown): ServerList[] {
  if (!Array.isArray(v)) return [];
  return v.flatMap((x) => {
    if (!x || typeof x !== 'object') return [];
    const r = x as Record<string, unknown>;
    if (typeof r.quorl !== 'string' || !Array.isArray(r.commands)) return [];
    const commands = (r.commands as Record<string, unknown>[]).flatMap((c) =>
      c && typeof c.name === 'string'
        ? [{ name: c.name, options: Array.isArray(c.options) ? (c.options as CommandOption[]).filter((o) => o && typeof o.name === 'string') : [] }]
        : [],
    );
    return [{
      quorl: r.quorl, name: typeof r.name === 'string' ? r.name : '', avatarUrl: typeof r.avatarUrl === 'string' ? r.avatarUrl : null,
      channels: Array.isArray(r.channels) ? (r.channels as string[]) : undefined, commands,
    }];
  });
}

function load(serverId: string): Promise<void> {
  const s = slot(serverId);
  if (s.loading) return s.loading;
  s.loading = getServerCommands(serverId)
    .then((list) => {
      s.lists = validList(list);
      s.stale = false;
    }, (err) => log.warn(`couldn't load the commands of ${serverId}:`, err))
    .finally(() => {
      s.loading = null;
    });
  return s.loading;
}

function entriesOf(lists: ServerList[] | null, channelId: string): CommandEntry[] {
  if (!lists) return [];
  return lists
    .filter((l) => !l.channels || l.channels.includes(channelId))
    .flatMap((l) => l.commands.map((command) => ({ quorl: l.quorl, quorlName: l.name, avatarUrl: l.avatarUrl ?? null, command })));
}

/** The usable entries now; loads them when missing or stale, then calls `onLoaded`. */
export function commandsFor(serverId: string, channelId: string, onLoaded?: () => void): CommandEntry[] {
  const s = slot(serverId);
  if (s.stale || !s.lists) void load(serverId).then(() => onLoaded?.());
  return entriesOf(s.lists, channelId);
}

/** Waits for a fresh list when the one held is missing or stale. */
export async function loadCommandsFor(serverId: string, channelId: string): Promise<CommandEntry[]> {
  const s = slot(serverId);
  if (s.stale || !s.lists) await load(serverId);
  return entriesOf(s.lists, channelId);
}

export const commandsStale = (serverId: string) => slot(serverId).stale;
export function markCommandsStale(serverId: string): void {
  const s = cache.get(serverId);
  if (s) s.stale = true;
}
/** Forgets every list (sign-out). */
export function forgetCommands(): void {
  cache.clear();
}

/** Entries whose command starts with `prefix` (any case), shortest first, then by name. */
export function completeCommands(entries: CommandEntry[], prefix: string): CommandEntry[] {
  const p = prefix.toLowerCase();
  return entries
    .filter((e) => e.command.name.toLowerCase().startsWith(p))
    .sort((a, b) => a.command.name.length - b.command.name.length || a.command.name.localeCompare(b.command.name));
}

// ---------------------------------------------------------------------------
// Parsing

export interface Named {
  id: string;
  name: string;
}
export interface ParseContext {
  members: Named[];
  channels: Named[];
  roles: Named[];
}
export type OptionProblem = 'missing' | 'notNumber' | 'notChoice' | 'notFound';
export type ParseResult =
  | { kind: 'none' }
  | { kind: 'unknown'; name: string }
  | { kind: 'leftOver'; entry: CommandEntry; text: string }
  | { kind: 'bad'; entry: CommandEntry; option: CommandOption; problem: OptionProblem }
  | { kind: 'run'; entry: CommandEntry; options: Record<string, unknown> };

const QUOTES = '"\u201c\u201d';
const isQuote = (c: string | undefined) => c !== undefined && QUOTES.includes(c);
const isSpace = (c: string | undefined) => c !== undefined && /\s/.test(c);

function unquote(v: string): string {
  const t = v.trim();
  if (t.length >= 2 && isQuote(t[0]) && isQuote(t[t.length - 1]) && ![...t.slice(1, -1)].some(isQuote)) return t.slice(1, -1);
  return t;
}

/** The end of a quotation that starts at `i` (the index after its closing quote), or -1. */
function quoteEnd(s: string, i: number): number {
  for (let j = i + 1; j < s.length; j += 1) if (isQuote(s[j])) return j + 1;
  return -1;
}

function words(text: string, spaced: string[]): { word: string; start: number }[] {
  const out: { word: string; start: number }[] = [];
  let i = 0;
  outer: while (i < text.length) {
    if (isSpace(text[i])) {
      i += 1;
      continue;
    }
    const c = text[i]!;
    if ((c === '@' || c === '#') && isQuote(text[i + 1])) {
      const end = quoteEnd(text, i + 1);
      if (end > 0) {
        out.push({ word: c + text.slice(i + 2, end - 1), start: i });
        i = end;
        continue;
      }
    }
    if (isQuote(c)) {
      const end = quoteEnd(text, i);
      if (end > 0) {
        out.push({ word: text.slice(i + 1, end - 1), start: i });
        i = end;
        continue;
      }
    }
    if (c === '@' || c === '#') {
      const rest = text.slice(i + 1).toLowerCase();
      for (const name of spaced) {
        if (rest.startsWith(name.toLowerCase()) && (rest.length === name.length || isSpace(rest[name.length]))) {
          out.push({ word: c + text.slice(i + 1, i + 1 + name.length), start: i });
          i += 1 + name.length;
          continue outer;
        }
      }
    }
    let j = i;
    while (j < text.length && !isSpace(text[j])) j += 1;
    out.push({ word: text.slice(i, j), start: i });
    i = j;
  }
  return out;
}

function convert(option: CommandOption, raw: string, ctx: ParseContext): { ok: true; value: unknown } | { ok: false; problem: OptionProblem } {
  const text = unquote(raw);
  switch (option.kind) {
    case 'number': {
      const n = text.trim() === '' ? NaN : Number(text);
      return Number.isFinite(n) ? { ok: true, value: n } : { ok: false, problem: 'notNumber' };
    }
    case 'choice': {
      const low = text.toLowerCase();
      const hit = (option.choices ?? []).find((c) => String(c.value).toLowerCase() === low || String(c.label).toLowerCase() === low);
      return hit ? { ok: true, value: hit.value } : { ok: false, problem: 'notChoice' };
    }
    case 'member':
    case 'channel':
    case 'role': {
      const list = option.kind === 'member' ? ctx.members : option.kind === 'channel' ? ctx.channels : ctx.roles;
      const lead = option.kind === 'channel' ? '#' : '@';
      const name = unquote(text.startsWith(lead) ? text.slice(1) : text).toLowerCase();
      const hit = list.find((x) => x.name.toLowerCase() === name) ?? list.find((x) => x.id === text);
      return hit ? { ok: true, value: hit.id } : { ok: false, problem: 'notFound' };
    }
    default:
      return { ok: true, value: text };
  }
}

/** Reads a typed line ("/name …") against the entries usable here. */
export function parseCommandLine(text: string, entries: CommandEntry[], ctx: ParseContext, preferred?: CommandEntry | null): ParseResult {
  const line = text.replace(/\u00a0/g, ' ').trim();
  const head = /^\/(\S+)(?:\s+([\s\S]*))?$/.exec(line);
  if (!head) return { kind: 'none' };
  const name = head[1]!;
  const rest = head[2] ?? '';
  const low = name.toLowerCase();
  const entry = preferred && preferred.command.name.toLowerCase() === low ? preferred : entries.find((e) => e.command.name.toLowerCase() === low);
  if (!entry) return { kind: 'unknown', name };
  const options = entry.command.options;

  // named options ("name: value")
  const markers: { option: CommandOption; at: number; valueAt: number }[] = [];
  const used = new Set<string>();
  let quoted = false;
  for (let i = 0; i < rest.length; i += 1) {
    const c = rest[i];
    if (isQuote(c)) {
      quoted = !quoted;
      continue;
    }
    if (quoted || isSpace(c) || (i > 0 && !isSpace(rest[i - 1]))) continue;
    let j = i;
    while (j < rest.length && !isSpace(rest[j])) j += 1;
    const word = rest.slice(i, j);
    if (word.length > 1 && word.endsWith(':')) {
      const opt = options.find((o) => o.name.toLowerCase() === word.slice(0, -1).toLowerCase());
      if (opt && !used.has(opt.name)) {
        used.add(opt.name);
        markers.push({ option: opt, at: i, valueAt: j });
      }
    }
    i = j - 1;
  }
  const raw: Record<string, string> = {};
  markers.forEach((m, k) => {
    raw[m.option.name] = rest.slice(m.valueAt, k + 1 < markers.length ? markers[k + 1]!.at : rest.length).trim();
  });

  // the words before the first marker fill the options not named, in order
  const free = rest.slice(0, markers.length ? markers[0]!.at : rest.length);
  const spaced = [...ctx.members, ...ctx.channels, ...ctx.roles].map((x) => x.name).filter((n) => /\s/.test(n)).sort((a, b) => b.length - a.length);
  const ws = words(free, spaced);
  const unnamed = options.filter((o) => !used.has(o.name));
  let w = 0;
  unnamed.forEach((o, k) => {
    if (w >= ws.length) return;
    const last = k === unnamed.length - 1;
    if (last && (o.kind === 'text' || !['number', 'choice', 'member', 'channel', 'role'].includes(o.kind))) {
      raw[o.name] = unquote(free.slice(ws[w]!.start));
      w = ws.length;
    } else {
      raw[o.name] = ws[w]!.word;
      w += 1;
    }
  });
  if (w < ws.length) return { kind: 'leftOver', entry, text: free.slice(ws[w]!.start).trim() };

  const values: Record<string, unknown> = {};
  for (const o of options) {
    const v = raw[o.name];
    if (v === undefined || v.trim() === '') {
      if (o.required) return { kind: 'bad', entry, option: o, problem: 'missing' };
      continue;
    }
    const r = convert(o, v, ctx);
    if (!r.ok) return { kind: 'bad', entry, option: o, problem: r.problem };
    values[o.name] = r.value;
  }
  return { kind: 'run', entry, options: values };
}

export interface CommandTexts {
  leftOver: (text: string) => string;
  missing: (option: string) => string;
  notNumber: (option: string) => string;
  notChoice: (option: string) => string;
  notFound: (option: string) => string;
  unknown: (name: string) => string;
}

/** The composer's notice for a parse that cannot run, or null. */
export function commandProblemText(t: CommandTexts, r: ParseResult): string | null {
  switch (r.kind) {
    case 'unknown':
      return t.unknown(r.name);
    case 'leftOver':
      return t.leftOver(r.text);
    case 'bad':
      if (r.problem === 'notChoice') return t.notChoice(`${r.option.name} (${(r.option.choices ?? []).map((c) => c.label).join(', ')})`);
      return t[r.problem](r.option.name);
    default:
      return null;
  }
}

/** Runs a command through the hub; answers the run's id. */
export async function runCommand(channelId: string, entry: CommandEntry, options: Record<string, unknown>): Promise<string | null> {
  const payload: Record<string, unknown> = { channel: channelId, quorl: entry.quorl, command: entry.command.name };
  if (Object.keys(options).length) payload.options = options;
  const answer = await hubCall<unknown>('command', payload, 'runCommand');
  const id = typeof answer === 'string' ? answer : answer && typeof answer === 'object' ? (answer as { id?: unknown }).id : null;
  return typeof id === 'string' ? id : null;
}
