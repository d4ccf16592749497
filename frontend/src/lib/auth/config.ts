// Addresses the sign-in pages need: the web front end (hand-off target) and
// the product site (terms, privacy, own-domain referrers).
import { setting } from '../config/defaults.js';
import { API_BASE_URL } from '../config/settings';

export const WEB_APP_URL: string = setting(import.meta.env.VITE_WEB_APP_URL as string | undefined, API_BASE_URL);
export const SITE_URL: string = setting(import.meta.env.VITE_SITE_URL as string | undefined, 'https://tolva.app');
export const SITE_DOMAIN: string = new URL(SITE_URL).hostname.toLowerCase();
export const TERMS_URL = `${SITE_URL}/terms`;
export const PRIVACY_URL = `${SITE_URL}/privacy`;
