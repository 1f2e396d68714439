import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';
import { buildDefines } from './ui/config/build-settings.ts';

const repoRoot = fileURLToPath(new URL('.', import.meta.url));

// Suites that need the reference backend, Chromium or a full build, by file name.
const INTEGRATION = ['{ui,assets}/**/*.{browser,backend,integration}.test.{ts,tsx}'];

// Two projects: fast units in happy-dom, and suites that drive real parts
// (the reference backend over HTTP, Debian's Chromium). Both run on `npm test`.
export default defineConfig({
  plugins: [preact()],
  define: buildDefines(process.env),
  test: {
    root: repoRoot,
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          environment: 'happy-dom',
          include: ['ui/**/*.test.{ts,tsx}', 'assets/**/*.test.{ts,tsx}'],
          exclude: INTEGRATION,
          // generous: a two-core CI machine runs the browser suites beside these
          testTimeout: 20_000,
        },
      },
      {
        extends: true,
        test: {
          name: 'integration',
          environment: 'node',
          include: INTEGRATION,
          testTimeout: 60_000,
          hookTimeout: 120_000,
        },
      },
    ],
  },
});
