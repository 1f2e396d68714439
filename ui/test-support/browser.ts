// Launches Debian's Chromium through playwright-core for tests that need a real browser.
import { accessSync, constants } from 'node:fs';
import { delimiter, join } from 'node:path';
import { chromium, type Browser, type BrowserContext, type BrowserContextOptions } from 'playwright-core';

/** PENDULA_CHROMIUM, else /usr/bin/chromium, else the first chromium on PATH. */
export function findChromium(): string {
  const candidates = [
    process.env.PENDULA_CHROMIUM,
    '/usr/bin/chromium',
    ...(process.env.PATH ?? '').split(delimiter).flatMap((dir) => (dir ? [join(dir, 'chromium')] : [])),
  ].filter((c): c is string => Boolean(c));
  for (const candidate of candidates) {
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // keep looking
    }
  }
  throw new Error(
    'Chromium was not found (PENDULA_CHROMIUM, /usr/bin/chromium, PATH). Install Debian\'s "chromium".',
  );
}

/** Flags that keep Chromium from reaching out to the network on its own. */
export const QUIET_CHROMIUM_FLAGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function chromiumArgs(): string[] {
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  return [...QUIET_CHROMIUM_FLAGS, ...(asRoot ? ['--no-sandbox'] : [])];
}

export interface BrowserHandle {
  browser: Browser;
  /** A fresh context with its own empty local storage. */
  newContext(options?: BrowserContextOptions): Promise<BrowserContext>;
  close(): Promise<void>;
}

/** Starts headless Chromium; playwright gives each launch its own temporary profile. */
export async function launchChromium(): Promise<BrowserHandle> {
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: chromiumArgs(),
  });
  return {
    browser,
    newContext: (options) => browser.newContext(options),
    close: () => browser.close(),
  };
}
