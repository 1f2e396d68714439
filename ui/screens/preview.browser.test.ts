// The screenshot preview in a real Chromium: a capture larger than its box is shown as a copy
// of the box's size (the web view keeps whatever it shows decoded at full size), cropped to
// fill it as the full picture would be; small or undecodable pictures are shown as they are.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  importIntoPage,
  launchChromium,
  startUiServer,
  type BrowserHandle,
  type UiServerHandle,
} from '../test-support';

let ui: UiServerHandle;
let chrome: BrowserHandle;

beforeAll(async () => {
  ui = await startUiServer();
  chrome = await launchChromium();
});
afterAll(async () => {
  await chrome?.close();
  await ui?.close();
});

interface Modules {
  fixture: typeof import('./screens.fixture');
  fit: typeof import('./fitted-image');
}

async function openPage(width: number, scale: number): Promise<Page> {
  const context = await chrome.newContext({ viewport: { width, height: 700 }, deviceScaleFactor: scale });
  const page = await context.newPage();
  await page.goto(ui.blankPage);
  await importIntoPage(page, '/ui/screens/screens.fixture.tsx', 'fixture');
  await importIntoPage(page, '/ui/screens/fitted-image.ts', 'fit');
  return page;
}

/** The colour at (x, y) given as shares of the picture's size, and the picture's size. */
function probe(page: Page, url: string, points: Array<[number, number]>) {
  return page.evaluate(
    async ({ url, points }) => {
      const picture = new Image();
      picture.src = url;
      await picture.decode();
      const canvas = document.createElement('canvas');
      canvas.width = picture.naturalWidth;
      canvas.height = picture.naturalHeight;
      const pen = canvas.getContext('2d')!;
      pen.drawImage(picture, 0, 0);
      const colours = points.map(([x, y]) => {
        const [r, g] = pen.getImageData(
          Math.floor(x * canvas.width),
          Math.floor(y * canvas.height),
          1,
          1,
        ).data;
        return r! > 200 && g! < 60 ? 'red' : g! > 200 && r! < 60 ? 'green' : 'grey';
      });
      return { width: canvas.width, height: canvas.height, colours };
    },
    { url, points },
  );
}

const inPage = <T>(page: Page, run: (m: Modules, arg: unknown) => T | Promise<T>, arg?: unknown) =>
  page.evaluate(
    ({ body, arg }) => {
      const m = (window as unknown as { __modules: Modules }).__modules;
      return (new Function('m', 'arg', `return (${body})(m, arg);`) as (m: Modules, a: unknown) => T)(m, arg);
    },
    { body: run.toString(), arg },
  );

describe('fitting a picture to its box', () => {
  it('cuts a larger picture to the box, cropping what the box would crop', async () => {
    const page = await openPage(400, 1);
    // 4:3 into 16:9: the top and bottom eighths fall away, and the green band with them.
    const source = await inPage(page, (m) => m.fixture.testPicture(1600, 1200, 0.1));
    const fitted = await inPage(page, (m, url) => m.fit.fitImage(url as string, 320, 180), source);
    expect(fitted).toMatch(/^data:image\/jpeg;base64,/);
    expect(fitted.length).toBeLessThan(source.length);
    const seen = await probe(page, fitted, [
      [0.25, 0.02],
      [0.75, 0.02],
      [0.25, 0.5],
      [0.75, 0.98],
    ]);
    expect(seen).toEqual({ width: 320, height: 180, colours: ['red', 'grey', 'red', 'grey'] });
    await page.context().close();
  });

  it.each([
    ['no larger than the box', (m: Modules) => m.fixture.testPicture(160, 90)],
    ['not a picture', () => 'data:image/jpeg;base64,AAAA'],
  ])('keeps a picture that is %s', async (_, make) => {
    const page = await openPage(400, 1);
    const source = await inPage(page, make);
    expect(await inPage(page, (m, url) => m.fit.fitImage(url as string, 320, 180), source)).toBe(source);
    await page.context().close();
  });
});

describe('a copy made elsewhere (the core)', () => {
  it('is shown as made, and the page cuts its own when none comes', async () => {
    const page = await openPage(400, 1);
    const source = await inPage(page, (m) => m.fixture.testPicture(1600, 900));
    const outcome = await inPage(
      page,
      async (m, url) => {
        const made = await m.fixture.testPicture(32, 18);
        const asked: unknown[] = [];
        const by = (answer: () => Promise<string | null>) => (u: string, w: number, h: number) => {
          asked.push([u === url, w, h]);
          return answer();
        };
        const fit = (maker: ReturnType<typeof by>) => m.fit.fitImageBy(maker, url as string, 320, 180);
        return {
          made: (await fit(by(async () => made))) === made,
          none: await fit(by(async () => null)),
          failed: await fit(by(() => Promise.reject(new Error('gone')))),
          notJpeg: await fit(by(async () => 'data:image/png;base64,iVBOR')),
          asked,
        };
      },
      source,
    );
    expect(outcome.made).toBe(true);
    expect(outcome.asked).toEqual(Array(4).fill([true, 320, 180]));
    for (const own of [outcome.none, outcome.failed, outcome.notJpeg]) {
      expect(own).toMatch(/^data:image\/jpeg;base64,/);
      expect((await probe(page, own, [[0.5, 0.5]])).width).toBe(320);
    }
    await page.context().close();
  });
});

describe('the preview box', () => {
  it.each([1, 2])('at %d device pixels per pixel shows a copy as large as the box', async (scale) => {
    const page = await openPage(380, scale);
    const source = await inPage(page, (m) => m.fixture.testPicture(1920, 1080));
    await inPage(page, (m, url) => m.fixture.showPreview(url as string), source);
    const img = page.getByAltText('Screen capture preview');
    await img.waitFor({ timeout: 20_000 });
    const shown = await img.evaluate((el: HTMLImageElement) => ({
      src: el.getAttribute('src'),
      natural: el.naturalWidth,
      box: Math.ceil(el.parentElement!.clientWidth * devicePixelRatio),
    }));
    expect(shown.src).not.toBe(source);
    expect(shown.natural).toBe(shown.box);
    expect(shown.natural).toBeLessThan(1920);
    await page.context().close();
  });
});
