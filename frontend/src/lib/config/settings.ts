import { APP_VERSION, DEFAULT_API_BASE_URL, DEFAULT_STATUS_PAGE_URL, setting } from './defaults.js';

export { APP_VERSION };

export const API_BASE_URL: string = setting(import.meta.env.VITE_API_BASE_URL, DEFAULT_API_BASE_URL);
export const STATUS_PAGE_URL: string = setting(import.meta.env.VITE_STATUS_PAGE_URL, DEFAULT_STATUS_PAGE_URL);
