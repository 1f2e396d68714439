// The window's views in Chromium, compared with the committed reference images in
// tests/visual/. PENDULA_UPDATE_SCREENSHOTS=1 rewrites the references instead of comparing.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  launchChromium,
  repoRoot,
  startUiServer,
  type BrowserHandle,
  type UiServerHandle,
} from '../test-support';

const REFERENCES = join(repoRoot, 'tests/visual');
const UPDATE = process.env.PENDULA_UPDATE_SCREENSHOTS === '1';
/** A pixel differs when one channel moves by more than this. */
const CHANNEL_TOLERANCE = 40;
/** Share of differing pixels that is still the same picture (anti-aliasing, JPEG decoding). */
const PIXEL_SHARE_TOLERANCE = 0.003;

let ui: UiServerHandle;
let chromium: BrowserHandle;

beforeAll(async () => {
  ui = await startUiServer();
  chromium = await launchChromium();
});

afterAll(async () => {
  await chromium?.close();
  await ui?.close();
});

interface Shot {
  name: string;
  scene: 'main' | 'ready' | 'idle' | 'preferences';
  theme: 'dark' | 'light';
  width: number;
  height: number;
  /** More of the fixture's address, such as the queue's state. */
  query?: string;
  /** Something to do before the picture, such as opening the project list. */
  prepare?: (page: Page) => Promise<void>;
}

const SHOTS: Shot[] = [
  { name: 'main-dark-380x620', scene: 'main', theme: 'dark', width: 380, height: 620 },
  { name: 'main-light-380x620', scene: 'main', theme: 'light', width: 380, height: 620 },
  {
    name: 'main-offline-dark-340x520',
    scene: 'main',
    theme: 'dark',
    width: 340,
    height: 520,
    query: '&queue=offline',
  },
  { name: 'main-light-480x800', scene: 'main', theme: 'light', width: 480, height: 800 },
  {
    name: 'picker-open-dark-380x620',
    scene: 'main',
    theme: 'dark',
    width: 380,
    height: 620,
    prepare: (page) => page.getByTestId('picker-button').click(),
  },
  {
    name: 'main-scrolled-dark-380x620',
    scene: 'main',
    theme: 'dark',
    width: 380,
    height: 620,
    prepare: (page) =>
      page.getByTestId('today-summary').evaluate((el) => el.scrollIntoView({ block: 'end' })),
  },
  { name: 'ready-light-380x620', scene: 'ready', theme: 'light', width: 380, height: 620 },
  { name: 'idle-dark-380x620', scene: 'idle', theme: 'dark', width: 380, height: 620 },
  { name: 'preferences-light-380x620', scene: 'preferences', theme: 'light', width: 380, height: 620 },
];

async function capture(shot: Shot): Promise<Buffer> {
  const context = await chromium.browser.newContext({
    viewport: { width: shot.width, height: shot.height },
    deviceScaleFactor: 1,
    colorScheme: shot.theme,
  });
  try {
    const page = await context.newPage();
    await page.goto(
      `${ui.origin}/tests/visual/views.html?scene=${shot.scene}&theme=${shot.theme}${shot.query ?? ''}`,
    );
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    await page.evaluate(async () => {
      await document.fonts.ready;
      await Promise.all(
        Array.from(document.images).map((img) =>
          img.complete ? undefined : img.decode().catch(() => undefined),
        ),
      );
    });
    await shot.prepare?.(page);
    // Focus rings and the caret depend on how the page was reached; the picture shows neither.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    return await page.screenshot({ animations: 'disabled', caret: 'hide' });
  } finally {
    await context.close();
  }
}

/** Decodes both PNGs in the browser and counts the pixels that differ beyond the tolerance. */
async function difference(actual: Buffer, expected: Buffer) {
  const context = await chromium.newContext();
  try {
    const page = await context.newPage();
    return await page.evaluate(
      async ({ a, b, tolerance }) => {
        const decode = async (base64: string) => {
          const bitmap = await createImageBitmap(
            await (await fetch(`data:image/png;base64,${base64}`)).blob(),
          );
          const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
          const ctx = canvas.getContext('2d') as OffscreenCanvasRenderingContext2D;
          ctx.drawImage(bitmap, 0, 0);
          return ctx.getImageData(0, 0, bitmap.width, bitmap.height);
        };
        const [x, y] = await Promise.all([decode(a), decode(b)]);
        if (x.width !== y.width || x.height !== y.height) {
          return { sameSize: false, share: 1, width: x.width, height: x.height };
        }
        let differing = 0;
        for (let i = 0; i < x.data.length; i += 4) {
          for (let c = 0; c < 4; c += 1) {
            if (Math.abs((x.data[i + c] ?? 0) - (y.data[i + c] ?? 0)) > tolerance) {
              differing += 1;
              break;
            }
          }
        }
        return { sameSize: true, share: differing / (x.width * x.height), width: x.width, height: x.height };
      },
      { a: actual.toString('base64'), b: expected.toString('base64'), tolerance: CHANNEL_TOLERANCE },
    );
  } finally {
    await context.close();
  }
}

describe('the window views look as their reference images', () => {
  it.each(SHOTS)('$name', async (shot) => {
    const actual = await capture(shot);
    const file = join(REFERENCES, `${shot.name}.png`);
    if (UPDATE) {
      mkdirSync(REFERENCES, { recursive: true });
      writeFileSync(file, actual);
      return;
    }
    expect(existsSync(file), `${file} is missing; run with PENDULA_UPDATE_SCREENSHOTS=1`).toBe(true);
    const result = await difference(actual, readFileSync(file));
    if (result.share > PIXEL_SHARE_TOLERANCE)
      writeFileSync(join(REFERENCES, `${shot.name}.actual.png`), actual);
    expect(result).toMatchObject({ sameSize: true, width: shot.width, height: shot.height });
    expect(result.share).toBeLessThanOrEqual(PIXEL_SHARE_TOLERANCE);
  });

  it('the comparison notices a changed view', async () => {
    // The same scene with the other theme must not pass as the reference.
    const [dark, light] = await Promise.all([capture(SHOTS[0] as Shot), capture(SHOTS[1] as Shot)]);
    const result = await difference(dark, light);
    expect(result.share).toBeGreaterThan(PIXEL_SHARE_TOLERANCE);
  });
});

/** Every element of a scene that has a CSS animation: its keyframes and how often it plays. */
async function animationsOf(
  scene: string,
  options: { reducedMotion?: 'reduce' | 'no-preference' } = {},
): Promise<Array<{ name: string; count: string }>> {
  const context = await chromium.browser.newContext({
    viewport: { width: 380, height: 620 },
    reducedMotion: options.reducedMotion ?? 'no-preference',
  });
  try {
    const page = await context.newPage();
    await page.goto(`${ui.origin}/tests/visual/views.html?theme=dark&scene=${scene}`);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    // Computed style rather than document.getAnimations(): a finished animation leaves that
    // list, so the answer would depend on how long the page took to get here.
    return await page.evaluate(() =>
      Array.from(document.querySelectorAll('*'))
        .map((el) => getComputedStyle(el))
        .filter((style) => style.animationName !== 'none')
        .map((style) => ({ name: style.animationName, count: style.animationIterationCount })),
    );
  } finally {
    await context.close();
  }
}

describe('the window rests between changes', () => {
  // An endless animation makes the web view draw every frame for as long as the window is open.
  it.each(['main', 'main&queue=offline', 'ready', 'idle'])(
    'scene %s plays its attention animations a few times only',
    async (scene) => {
      const animations = await animationsOf(scene);
      for (const { name, count } of animations) {
        expect(count, `${name} repeats for ever`).not.toBe('infinite');
        expect(Number(count)).toBeLessThanOrEqual(3);
      }
    },
  );

  it('the running session still shows its lights, and the offline badge its pulse', async () => {
    expect((await animationsOf('main')).map((a) => a.name).sort()).toEqual(['ping', 'pulse']);
    expect((await animationsOf('main&queue=offline')).map((a) => a.name).sort()).toEqual([
      'ping',
      'pulse',
      'pulse',
    ]);
  });

  it('reduced motion turns the animations off', async () => {
    for (const scene of ['main', 'main&queue=offline']) {
      expect(await animationsOf(scene, { reducedMotion: 'reduce' })).toEqual([]);
    }
  });
});
