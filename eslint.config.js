import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import globals from 'globals';

export default tseslint.config(
  { ignores: ['ui-dist/', 'node_modules/', 'build/', 'test-results/', 'playwright-report/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx,js}'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.browser },
    },
    rules: {
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  {
    files: [
      'ui/test-support/**',
      '**/*.test.{ts,tsx}',
      'vite.config.ts',
      'vitest.config.ts',
      'ui/config/build-settings.ts',
    ],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  // Node programs of the benchmarks.
  {
    files: ['bench/**/*.mjs'],
    languageOptions: { globals: { ...globals.node } },
  },
);
