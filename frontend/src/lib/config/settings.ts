import { APP_VERSION, DEFAULT_API_BASE_URL, DEFAULT_CLIP_PAGE_URL, DEFAULT_GIF_API_URL, DEFAULT_GIF_MEDIA_HOST, DEFAULT_OPERATOR_USER_ID, DEFAULT_STATUS_PAGE_URL, setting } from './defaults.js';

export { APP_VERSION };

export const API_BASE_URL: string = setting(import.meta.env.VITE_API_BASE_URL, DEFAULT_API_BASE_URL);
export const STATUS_PAGE_URL: string = setting(import.meta.env.VITE_STATUS_PAGE_URL, DEFAULT_STATUS_PAGE_URL);
export const CLIP_PAGE_URL: string = setting(import.meta.env.VITE_CLIP_PAGE_URL, DEFAULT_CLIP_PAGE_URL);
export const GIF_API_URL: string = setting(import.meta.env.VITE_GIF_API_URL, DEFAULT_GIF_API_URL);
export const GIF_MEDIA_HOST: string = setting(import.meta.env.VITE_GIF_MEDIA_HOST, DEFAULT_GIF_MEDIA_HOST);
/** The GIF service's API key (64 letters and digits), given to the build; none is built in. */
export const GIF_API_KEY: string = setting(import.meta.env.VITE_GIF_API_KEY, '');
/** The operator account's user id (a UUID). */
export const OPERATOR_USER_ID: string = setting(import.meta.env.VITE_OPERATOR_USER_ID, DEFAULT_OPERATOR_USER_ID).toLowerCase();
