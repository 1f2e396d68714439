import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { build } from 'vite';
import { repoRoot } from '../test-support/backend';

// The main script is what the window parses before its first paint. It holds what must work
// from the first second (the screens, the restore, the tracking loop, stops and their pending
// copies, the running offline session, staging before a send, the queue's storing side); the
// rest comes in chunks that the program serves itself, so fetching one needs no network.
// 94 KiB since the preview box cuts captures to its size (0.4 KB here, 8 MB less held decoded).
const MAIN_SCRIPT_BUDGET = 94 * 1024;

/**
 * Work that the first paint does not need, each in its own chunk, and a line of its code that
 * must therefore not be in the main script.
 */
const LATER_CHUNKS: Array<[chunk: string, marker: string]> = [
  ['offline-flush', 'Successfully synced to cloud'],
  ['session-work', 'Tracking initiated in offline mode'],
  ['link-gate-core', 'this window did not ask for'],
  ['occasional-requests', 'Could not save legal acceptance'],
  ['record-requests', 'Failed to submit manual/offline time entry'],
];

let outDir: string;
let html: string;
let assets: string[];

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), 'pendula-ui-dist-'));
  // The test runner sets NODE_ENV=test; the real build runs as production (minified, no dev hooks).
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  try {
    await build({
      configFile: join(repoRoot, 'vite.config.ts'),
      mode: 'production',
      logLevel: 'error',
      build: { outDir, emptyOutDir: true },
    });
  } finally {
    process.env.NODE_ENV = nodeEnv;
  }
  html = readFileSync(join(outDir, 'index.html'), 'utf8');
  assets = readdirSync(join(outDir, 'assets'));
}, 120_000);
afterAll(() => {
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

describe('the UI build', () => {
  it('writes one page that loads one main module script and one stylesheet', () => {
    const scripts = [...html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"/g)].map((m) => m[1]);
    const styles = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*href="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
    expect(scripts).toHaveLength(1);
    expect(scripts[0]).toMatch(/^\/assets\/index-[\w-]{8}\.js$/);
    expect(html).toMatch(/<script type="module"/);
    expect(styles).toHaveLength(1);
    expect(styles[0]).toMatch(/^\/assets\/index-[\w-]{8}\.css$/);
  });

  it('keeps the three shell client modules in their own chunks, fetched only on demand', () => {
    const main = readFileSync(join(outDir, [...html.matchAll(/src="\/([^"]+)"/g)][0]![1]!), 'utf8');
    for (const name of ['core', 'event', 'deep-link']) {
      const chunk = assets.find((a) => new RegExp(`^${name}-[\\w-]{8}\\.js$`).test(a));
      expect(chunk, `${name} chunk`).toBeDefined();
      expect(html).not.toContain(chunk!); // not preloaded by the page
      expect(main).toContain(chunk!); // reached by a dynamic import
    }
  });

  it.each(LATER_CHUNKS)('keeps %s in a chunk of its own, fetched only on demand', (name, marker) => {
    const main = readFileSync(join(outDir, [...html.matchAll(/src="\/([^"]+)"/g)][0]![1]!), 'utf8');
    const chunk = assets.find((a) => new RegExp(`^${name}-[\\w-]{8}\\.js$`).test(a));
    expect(chunk, `${name} chunk`).toBeDefined();
    expect(html).not.toContain(chunk!); // not loaded by the page itself
    // Reached only by a dynamic import, from the main script or from another chunk that is.
    const importers = assets
      .filter((a) => a.endsWith('.js'))
      .map((a) => ({ file: a, code: readFileSync(join(outDir, 'assets', a), 'utf8') }))
      .filter(({ code }) => code.includes(chunk!));
    expect(importers.length, `${name} importers`).toBeGreaterThan(0);
    for (const { file, code } of importers) {
      expect(code, `${file} imports ${name}`).toContain(`import(\`./${chunk!}\`)`);
      expect(code, `${file} imports ${name} statically`).not.toContain(`from"./${chunk!}"`);
    }
    expect(main).not.toContain(marker);
    expect(readFileSync(join(outDir, 'assets', chunk!), 'utf8')).toContain(marker);
  });

  it(`keeps the main script within ${MAIN_SCRIPT_BUDGET} bytes`, () => {
    const mainPath = join(outDir, [...html.matchAll(/src="\/([^"]+)"/g)][0]![1]!);
    const size = statSync(mainPath).size;
    console.log(`[measure] main script ${size} bytes uncompressed`);
    expect(size).toBeLessThanOrEqual(MAIN_SCRIPT_BUDGET);
  });

  it('copies the page icons and logo', () => {
    for (const file of ['favicon.svg', 'favicon.png', 'favicon.ico', 'logo.png']) {
      expect(statSync(join(outDir, file)).size, file).toBeGreaterThan(0);
    }
  });
});
