// The shapes of the service's answers, checked where they arrive: each
// operation in endpoints.ts names its shape here, and an answer that does not
// fit becomes one AppError (the service's fault) instead of reaching a store
// half-formed. Records keep every field they carry; only the fields the page
// relies on at this level are checked.
import * as v from 'valibot';
import { catalog } from '../i18n/locale';
import { createLogger } from '../log/logger';
import { AppError } from './errors';

const log = createLogger('API', { persistFrom: 'warn', remoteFrom: 'info' });

export type Json = Record<string, unknown>;
export type Shape<T = unknown> = v.GenericSchema<unknown, T>;

/** A JSON object (a list is not one) with the given fields checked and every other field kept. */
function obj<const E extends v.ObjectEntries>(entries: E) {
  return v.pipe(
    v.unknown(),
    v.check((x) => !Array.isArray(x), 'a record, not a list'),
    v.looseObject(entries),
  );
}

/** Any JSON object, every field kept. */
export const record: Shape<Json> = obj({});
/** A list of JSON objects. */
export const records: Shape<Json[]> = v.array(record);
/** A record a change answers with; an empty answer is an empty record. */
export const changed: Shape<Json> = v.nullish(record, () => ({}));
/** A record that may be absent (an empty answer is null). */
export const maybeRecord: Shape<Json | null> = v.nullish(record, null);

const flag = v.optional(v.boolean());
const text = v.string();

export const signIn = obj({ token: v.pipe(text, v.nonEmpty()), refreshToken: v.optional(text), userId: text });
export const code = obj({ code: text });
export const terms = obj({ html: text });
export const usernameCheck = v.nullish(obj({ available: flag }));
export const lurkSetting = v.nullish(obj({ allowLurking: flag }));
export const pulse = v.nullish(obj({ due: flag }));
export const status = v.nullish(obj({ status: v.nullish(text) }));
export const strings = v.array(text);
export const counts = v.record(text, v.number());

export const joinNotice = obj({ on: flag, channel: v.nullish(text) });
export type JoinNotice = v.InferOutput<typeof joinNotice>;
export const serverWithNotice = v.nullish(obj({ joinNotice: v.nullish(joinNotice) }));
/** The layout's tree is read by the layout code; here only its holder is checked. */
export const layout = v.nullish(obj({ nodes: v.optional(v.unknown()) }));

export const lurkPass = obj({ endpoint: text, token: text });
export const directUpload = obj({ uploadUrl: text, tempUploadId: text });
export const clipUpload = obj({ uploadUrl: text, uploadId: text });
export const messagesAround = obj({ messages: records, hasOlder: v.boolean(), hasNewer: v.boolean() });
/** A taken call link: its channel, with the server or the conversation that holds it. */
export const callLinkTaken = obj({ channelId: v.pipe(text, v.nonEmpty()), server: v.nullish(record), conversation: v.nullish(record) });
export type CallLinkTaken = v.InferOutput<typeof callLinkTaken>;
/** Answers the page ignores but which may carry a body. */
export const anything: Shape<unknown> = v.unknown();

/** The answer as its shape, or an AppError naming the call and the first misfit. */
export function decodeAnswer<T>(shape: Shape<T>, value: unknown, call: string): T {
  const out = v.safeParse(shape, value);
  if (out.success) return out.output;
  const issue = out.issues[0];
  const where = v.getDotPath(issue) ?? '(answer)';
  const detail = `${call} → unexpected answer at ${where}: ${issue.message}`;
  log.error(detail);
  return failWith(detail);
}

function failWith(detail: string): never {
  throw new AppError({ kind: 'ours', message: catalog().errors.kind.ours, detail });
}
