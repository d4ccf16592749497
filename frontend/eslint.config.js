// The page's lint: TypeScript's recommended rules, the rules of hooks, the
// layers (routes → screens → ui → lib, never back up, no import circles) and
// the web APIs the desktop window's engine lacks (see "browserslist").
import js from '@eslint/js';
import compat from 'eslint-plugin-compat';
import { createNodeResolver, importX } from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

const SOURCE = ['src/**/*.{ts,tsx}'];

// Newer than the window's engine but missing from the compat rule's data, so named here.
const AFTER_CHROME_102 = [
  ['AbortSignal', 'timeout', 'use timeoutSignal (lib/platform/timeoutSignal)'],
  ['AbortSignal', 'any', 'not in the window\'s engine'],
  ['Promise', 'withResolvers', 'not in the window\'s engine'],
  ['Object', 'groupBy', 'not in the window\'s engine'],
  ['Map', 'groupBy', 'not in the window\'s engine'],
  ['URL', 'canParse', 'not in the window\'s engine'],
  ['Array', 'fromAsync', 'not in the window\'s engine'],
].map(([object, property, message]) => ({ object, property, message }));

// Each folder may import only from the folders below it.
const LAYERS = [
  { target: './src/lib', from: ['./src/ui', './src/screens', './src/routes', './src/App.tsx', './src/main.tsx'], message: 'lib is the bottom layer: move the code down or let the upper layer register it.' },
  { target: './src/ui', from: ['./src/screens', './src/routes', './src/App.tsx'], message: 'ui components sit below the screens.' },
  { target: './src/screens', from: ['./src/routes', './src/App.tsx'], message: 'screens sit below the routes: the routes import screens, not the other way round.' },
];

export default tseslint.config(
  { ignores: ['dist/**', 'public/**', 'node_modules/**'] },
  {
    files: SOURCE,
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { globals: { ...globals.browser } },
    plugins: { 'react-hooks': reactHooks, 'import-x': importX, compat },
    settings: {
      'import-x/extensions': ['.ts', '.tsx', '.js', '.mjs'],
      'import-x/parsers': { '@typescript-eslint/parser': ['.ts', '.tsx'] },
      'import-x/resolver-next': [createNodeResolver({ extensions: ['.ts', '.tsx', '.js', '.mjs', '.json'] })],
    },
    rules: {
      // A leading underscore names what is deliberately unused (a mock's parameters, a prop taken out of a spread).
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      'import-x/no-restricted-paths': ['error', { zones: LAYERS }],
      'import-x/no-cycle': ['error', { ignoreExternal: true }],
      'compat/compat': 'error',
      'no-restricted-properties': ['error', ...AFTER_CHROME_102],
      'no-restricted-imports': ['error', { patterns: [{ regex: '(^|/)shell/ipc$', message: 'reach the desktop shell through lib/desktop/bridge.' }] }],
    },
  },
  {
    // The desktop bridge is the one module that wraps the shell's injected object.
    files: ['src/lib/desktop/bridge.ts'],
    rules: { 'no-restricted-imports': 'off' },
  },
  {
    // The one guarded use: the engine's own timeout where it has one.
    files: ['src/lib/platform/timeoutSignal.ts'],
    rules: { 'no-restricted-properties': 'off' },
  },
);
