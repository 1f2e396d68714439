// Serves the UI sources (TypeScript, TSX, CSS) over HTTP on 127.0.0.1 through Vite's dev
// server, so a Chromium page can import any module of ui/ by its path.
import preact from '@preact/preset-vite';
import tailwindcss from '@tailwindcss/vite';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { createServer, type ViteDevServer } from 'vite';
import { buildDefines } from '../config/build-settings.ts';
import { repoRoot } from './backend';

export interface UiServerHandle {
  /** e.g. "http://127.0.0.1:43567" */
  origin: string;
  /** The app's own page (assets/index.html), served from source. */
  appPage: string;
  /** An empty page with a #root element, on the UI server's origin. */
  blankPage: string;
  server: ViteDevServer;
  close(): Promise<void>;
}

export async function startUiServer(env: Record<string, string | undefined> = {}): Promise<UiServerHandle> {
  const cacheDir = mkdtempSync(join(tmpdir(), 'pendula-vite-'));
  const server = await createServer({
    root: repoRoot,
    publicDir: `${repoRoot}/assets/public`,
    configFile: false,
    logLevel: 'error',
    clearScreen: false,
    plugins: [preact(), tailwindcss()],
    define: buildDefines({ ...process.env, ...env }),
    server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: false, watch: null },
    // pre-bundle preact and the icon set: thousands of icon modules one by one are slow to serve
    optimizeDeps: { include: ['preact', 'preact/hooks', 'preact/jsx-runtime', 'lucide-preact'] },
    // one cache per server: suites run in parallel and must not share the optimiser's output
    cacheDir,
  });
  await server.listen();
  const address = server.httpServer?.address();
  if (!address || typeof address !== 'object') throw new Error('The UI server did not start listening');
  const origin = `http://127.0.0.1:${address.port}`;
  return {
    origin,
    appPage: `${origin}/assets/index.html`,
    blankPage: `${origin}/ui/test-support/blank.html`,
    server,
    async close() {
      await server.close();
      rmSync(cacheDir, { recursive: true, force: true });
    },
  };
}

/**
 * Imports a UI module into the page and keeps it at window.__modules[name], for page.evaluate.
 * (A dynamic import written inside page.evaluate would be rewritten by the test runner.)
 */
export async function importIntoPage(page: Page, modulePath: string, name: string): Promise<void> {
  await page.addScriptTag({
    type: 'module',
    content:
      `import * as m from ${JSON.stringify(modulePath)};` +
      `(window.__modules ??= {})[${JSON.stringify(name)}] = m;` +
      `window.dispatchEvent(new Event('module-ready:${name}'));`,
  });
  await page.waitForFunction(
    (n) => Boolean((window as unknown as { __modules?: Record<string, unknown> }).__modules?.[n]),
    name,
  );
}
