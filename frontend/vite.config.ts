import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { browserslistToTargets } from 'lightningcss';
import { bootPage } from './build/bootPage';

// The desktop shell's web view is Chromium 102: everything shipped must run
// there. Scripts are lowered by esbuild, stylesheets by Lightning CSS (which
// also turns the oklch() colours of the utility framework into sRGB fallbacks).
export const BUILD_TARGET = 'chrome100';
const CSS_TARGETS = browserslistToTargets(['chrome 100']);

export default defineConfig({
  plugins: [react(), tailwindcss(), bootPage()],
  base: '/',
  css: {
    transformer: 'lightningcss',
    lightningcss: { targets: CSS_TARGETS },
  },
  build: {
    target: BUILD_TARGET,
    cssTarget: BUILD_TARGET,
    cssMinify: 'lightningcss',
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    sourcemap: false,
    rollupOptions: {
      output: {
        // Two shared library chunks next to the entry: React itself, and the rest of the outside code.
        manualChunks(id) {
          if (!id.includes('/node_modules/')) return undefined;
          if (/\/node_modules\/(react|react-dom|scheduler)\//.test(id)) return 'react';
          return 'vendor';
        },
      },
    },
  },
  esbuild: { target: BUILD_TARGET },
});
