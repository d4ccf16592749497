// Build settings and their defaults. Plain JS so the build config can read them too.

/** Origin of the chat service's API host (scheme and host, no trailing slash). */
export const DEFAULT_API_BASE_URL = 'https://tolva.app';
/** The service status page; its summary lives at "/index.json". */
export const DEFAULT_STATUS_PAGE_URL = 'https://status.tolva.app';
/** Host of clip share pages (links to shared clips). */
export const DEFAULT_CLIP_PAGE_URL = 'https://clips.tolva.app';
/** The GIF service's API origin, and the host its GIF files come from. */
export const DEFAULT_GIF_API_URL = 'https://api.klipy.com';
export const DEFAULT_GIF_MEDIA_HOST = 'static.klipy.com';
/** The operator account's user id: only it is shown the operator page (the service authorises every operator request). */
export const DEFAULT_OPERATOR_USER_ID = '5f0c7a1e-2b6d-4c1a-9e3f-7d8a6b4c2e10';
export const APP_VERSION = '8.17.5';

/** @param {string | undefined} v @param {string} fallback */
export function setting(v, fallback) {
  return (typeof v === 'string' && v.trim() !== '' ? v.trim() : fallback).replace(/\/+$/, '');
}
