// Seat and lurk passes for the voice node: a JSON claim set and its
// HMAC-SHA256, both base64url, joined by a dot. The service (in tests, the
// service double) signs them with a secret it shares with the node; the node
// accepts only passes whose signature, expiry and node name check out.
import { createHmac, timingSafeEqual } from 'node:crypto';

/**
 * @typedef {{ kind: 'seat' | 'lurk', room: string, user: string, name?: string, avatar?: string | null,
 *   node?: string, sharer?: string, take?: number, exp: number }} Pass
 */

const mac = (secret, body) => createHmac('sha256', secret).update(body).digest();

/** Signs a pass; `exp` is milliseconds since the epoch (default: ten minutes from now). */
export function signPass(secret, claims) {
  if (!secret) throw new Error('a secret is needed to sign a pass');
  const body = Buffer.from(JSON.stringify({ exp: Date.now() + 600_000, ...claims })).toString('base64url');
  return `${body}.${mac(secret, body).toString('base64url')}`;
}

/**
 * Checks a pass and answers its claims, or throws an Error whose message says
 * why it is refused.
 * @returns {Pass}
 */
export function verifyPass(secret, token, { node, now = Date.now() } = {}) {
  if (typeof token !== 'string' || token.length > 8192) throw new Error('no pass');
  const dot = token.indexOf('.');
  if (dot <= 0 || dot !== token.lastIndexOf('.')) throw new Error('malformed pass');
  const body = token.slice(0, dot);
  const given = Buffer.from(token.slice(dot + 1), 'base64url');
  const want = mac(secret, body);
  if (given.length !== want.length || !timingSafeEqual(given, want)) throw new Error('bad signature');
  let claims;
  try {
    claims = JSON.parse(Buffer.from(body, 'base64url').toString('utf8'));
  } catch {
    throw new Error('malformed pass');
  }
  if (!claims || typeof claims !== 'object') throw new Error('malformed pass');
  if (claims.kind !== 'seat' && claims.kind !== 'lurk') throw new Error('unknown pass kind');
  if (typeof claims.room !== 'string' || !claims.room || typeof claims.user !== 'string' || !claims.user) throw new Error('malformed pass');
  if (typeof claims.exp !== 'number' || claims.exp <= now) throw new Error('pass expired');
  if (node && claims.node !== node) throw new Error('pass is for another node');
  if (claims.kind === 'lurk' && (typeof claims.sharer !== 'string' || !claims.sharer)) throw new Error('malformed pass');
  return claims;
}
