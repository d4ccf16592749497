/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_API_BASE_URL?: string;
  readonly VITE_STATUS_PAGE_URL?: string;
  readonly VITE_CLIP_PAGE_URL?: string;
  readonly VITE_GIF_API_URL?: string;
  readonly VITE_GIF_API_KEY?: string;
  readonly VITE_GIF_MEDIA_HOST?: string;
}
