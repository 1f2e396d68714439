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
// The views draw with the page's own type families (the woff2 files the stylesheet names, served
// by the UI server like the rest), so the pictures do not depend on the fonts a machine has
// installed, and this machine draws them the same to the pixel every run. A changed word moves a
// few hundred pixels, one more digit a hundred, a line of text moved 2 px several hundred; a
// share of the whole picture would let any of those through.
/** A pixel differs when one channel moves by more than this. */
const CHANNEL_TOLERANCE = 8;
/** At most this many differing pixels are still the same picture: a speck, never a glyph. */
const MAX_DIFFERING_PIXELS = 10;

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

/** A rectangle in page pixels, edges included. */
interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** Changes the drawn view a little and answers the area the change touched. */
type Change = (page: Page) => Promise<Box>;

/**
 * Waits until every face the drawn text asks for has loaded: faces load when layout first needs
 * them, so the layout is forced before waiting, and a face that failed fails the picture.
 */
async function facesSettled(page: Page): Promise<void> {
  const failed = await page.evaluate(async () => {
    void document.body.offsetHeight;
    await document.fonts.ready;
    return [...document.fonts]
      .filter((f) => f.status === 'error')
      .map((f) => `${f.family} ${f.weight} ${f.style}`);
  });
  expect(failed, 'faces that did not load').toEqual([]);
}

async function capture(shot: Shot, change?: Change): Promise<{ png: Buffer; changed: Box | null }> {
  const context = await chromium.browser.newContext({
    viewport: { width: shot.width, height: shot.height },
    deviceScaleFactor: 1,
    colorScheme: shot.theme,
  });
  try {
    const page = await context.newPage();
    // Whatever comes from elsewhere (a web font, an image) would make the picture depend on the
    // network.
    const elsewhere: string[] = [];
    page.on('request', (request) => {
      const url = request.url();
      if (!url.startsWith(`${ui.origin}/`) && !url.startsWith('data:') && !url.startsWith('blob:')) {
        elsewhere.push(url);
      }
    });
    await page.goto(
      `${ui.origin}/tests/visual/views.html?scene=${shot.scene}&theme=${shot.theme}${shot.query ?? ''}`,
    );
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    await page.evaluate(async () => {
      await Promise.all(
        Array.from(document.images).map((img) =>
          img.complete ? undefined : img.decode().catch(() => undefined),
        ),
      );
    });
    await facesSettled(page);
    await shot.prepare?.(page);
    const changed = change ? await change(page) : null;
    // What the preparation or the change brought into view may use a face not loaded yet.
    await facesSettled(page);
    // Focus rings and the caret depend on how the page was reached; the picture shows neither.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    const png = await page.screenshot({ animations: 'disabled', caret: 'hide' });
    expect(elsewhere, 'the views load everything from the UI server').toEqual([]);
    return { png, changed };
  } finally {
    await context.close();
  }
}

/**
 * Decodes both PNGs in the browser and counts the pixels that differ beyond the tolerance, with
 * the smallest box around them.
 */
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
        const size = { width: x.width, height: x.height };
        if (x.width !== y.width || x.height !== y.height) {
          return { sameSize: false, ...size, differing: x.width * x.height, box: null };
        }
        let differing = 0;
        let box: { left: number; top: number; right: number; bottom: number } | null = null;
        for (let i = 0; i < x.data.length; i += 4) {
          for (let c = 0; c < 4; c += 1) {
            if (Math.abs((x.data[i + c] ?? 0) - (y.data[i + c] ?? 0)) > tolerance) {
              differing += 1;
              const px = (i / 4) % x.width;
              const py = Math.floor(i / 4 / x.width);
              box = box
                ? {
                    left: Math.min(box.left, px),
                    top: Math.min(box.top, py),
                    right: Math.max(box.right, px),
                    bottom: Math.max(box.bottom, py),
                  }
                : { left: px, top: py, right: px, bottom: py };
              break;
            }
          }
        }
        return { sameSize: true, ...size, differing, box };
      },
      { a: actual.toString('base64'), b: expected.toString('base64'), tolerance: CHANNEL_TOLERANCE },
    );
  } finally {
    await context.close();
  }
}

/** A small edit of one element: its text rewritten (a regular expression's source) or its style. */
interface Edit {
  text?: { pattern: string; replacement: string };
  style?: Record<string, string>;
}

/** Edits the first element that `selector` finds; answers the box around it before and after. */
function editElement(selector: string, edit: Edit): Change {
  return (page) =>
    page
      .locator(selector)
      .first()
      .evaluate((el: HTMLElement, { text, style }: Edit) => {
        const before = el.getBoundingClientRect();
        if (text) {
          const rewritten = (el.textContent ?? '').replace(new RegExp(text.pattern), text.replacement);
          if (rewritten === el.textContent) throw new Error(`"${el.textContent}" has no ${text.pattern}`);
          el.textContent = rewritten;
        }
        Object.assign(el.style, style ?? {});
        const after = el.getBoundingClientRect();
        return {
          left: Math.floor(Math.min(before.left, after.left)),
          top: Math.floor(Math.min(before.top, after.top)),
          right: Math.ceil(Math.max(before.right, after.right)),
          bottom: Math.ceil(Math.max(before.bottom, after.bottom)),
        };
      }, edit);
}

describe('the window views look as their reference images', () => {
  it.each(SHOTS)('$name', async (shot) => {
    const { png: actual } = await capture(shot);
    const file = join(REFERENCES, `${shot.name}.png`);
    if (UPDATE) {
      mkdirSync(REFERENCES, { recursive: true });
      writeFileSync(file, actual);
      return;
    }
    expect(existsSync(file), `${file} is missing; run with PENDULA_UPDATE_SCREENSHOTS=1`).toBe(true);
    const result = await difference(actual, readFileSync(file));
    const same = result.sameSize && result.differing <= MAX_DIFFERING_PIXELS;
    if (!same) writeFileSync(join(REFERENCES, `${shot.name}.actual.png`), actual);
    expect(result).toMatchObject({ sameSize: true, width: shot.width, height: shot.height });
    expect(
      result.differing,
      `${result.differing} pixels differ within ${JSON.stringify(result.box)}; see ${shot.name}.actual.png`,
    ).toBeLessThanOrEqual(MAX_DIFFERING_PIXELS);
  });
});

const [MAIN_DARK, MAIN_LIGHT] = SHOTS as [Shot, Shot];
const SCROLLED = SHOTS.find((s) => s.name === 'main-scrolled-dark-380x620') as Shot;

/** The smallest changes the comparison is there to catch, each made to an otherwise equal view. */
const SMALL_CHANGES: Array<{ name: string; shot: Shot; change: Change }> = [
  {
    name: 'one word changed',
    shot: MAIN_DARK,
    change: editElement('[data-testid="inputs-logged"]', {
      text: { pattern: 'inputs logged', replacement: 'inputs counted' },
    }),
  },
  {
    name: 'the hours with two decimals',
    shot: SCROLLED,
    change: editElement('[data-testid="total-hours"]', {
      text: { pattern: '(?<hours>\\d+\\.\\d) hrs', replacement: '$<hours>0 hrs' },
    }),
  },
  {
    name: 'a line of text moved 2 px to the right',
    shot: MAIN_DARK,
    change: editElement('span.truncate:text-is("Landing page")', {
      style: { position: 'relative', left: '2px' },
    }),
  },
  {
    name: 'a button moved 2 px down',
    shot: MAIN_DARK,
    change: editElement('button:has-text("Billable Work")', { style: { position: 'relative', top: '2px' } }),
  },
];

describe('the comparison rejects a view that differs by', () => {
  it('the other theme', async () => {
    const [dark, light] = await Promise.all([capture(MAIN_DARK), capture(MAIN_LIGHT)]);
    const result = await difference(dark.png, light.png);
    expect(result.differing).toBeGreaterThan(MAX_DIFFERING_PIXELS);
  });

  it.each(SMALL_CHANGES)('$name', async ({ shot, change }) => {
    const [plain, changed] = await Promise.all([capture(shot), capture(shot, change)]);
    const result = await difference(changed.png, plain.png);
    expect(result.sameSize).toBe(true);
    expect(result.differing, 'the changed view passes as the same picture').toBeGreaterThan(
      MAX_DIFFERING_PIXELS,
    );
    // What differs is the change itself, not something else that moved between the two pictures.
    const area = changed.changed as Box;
    expect(result.box).not.toBeNull();
    const box = result.box as Box;
    expect(box.left, JSON.stringify({ box, area })).toBeGreaterThanOrEqual(area.left - 1);
    expect(box.top, JSON.stringify({ box, area })).toBeGreaterThanOrEqual(area.top - 1);
    expect(box.right, JSON.stringify({ box, area })).toBeLessThanOrEqual(area.right + 1);
    expect(box.bottom, JSON.stringify({ box, area })).toBeLessThanOrEqual(area.bottom + 1);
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
