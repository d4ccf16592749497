import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { bootPage } from './build/bootPage';

// The desktop shell's web view is Chromium 102: everything shipped must run there.
export const BUILD_TARGET = 'chrome100';

export default defineConfig({
  plugins: [react(), tailwindcss(), bootPage()],
  base: '/',
  build: {
    target: BUILD_TARGET,
    cssTarget: BUILD_TARGET,
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    sourcemap: false,
  },
  esbuild: { target: BUILD_TARGET },
});
