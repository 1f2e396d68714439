import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  launchChromium,
  startBackend,
  startUiServer,
  type BackendHandle,
  type BrowserHandle,
  type UiServerHandle,
} from '../ui/test-support';

let backend: BackendHandle;
let ui: UiServerHandle;
let chrome: BrowserHandle;

beforeAll(async () => {
  backend = await startBackend();
  ui = await startUiServer({ PENDULA_API_BASE: backend.baseUrl });
  chrome = await launchChromium();
});
afterAll(async () => {
  await chrome?.close();
  await ui?.close();
  await backend?.stop();
});

/** How long a step may take on a busy machine before the poll fails, saying what it waited for. */
const waitFor = (what: string) => ({ timeout: 30_000, message: `waiting for ${what}` });

/** Every address the page asks for, from the first request on. */
function recordRequests(page: Page): string[] {
  const urls: string[] = [];
  page.on('request', (request) => urls.push(request.url()));
  return urls;
}

/** The faces the page declared, as family, weight, style and load status. */
function fontFaces(page: Page) {
  return page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].map((face) => ({
      family: face.family.replace(/^["']|["']$/g, ''),
      weight: face.weight,
      style: face.style,
      status: face.status,
    }));
  });
}

describe('index.html in Chromium', () => {
  it('declares language, viewport, title and icons, and links nothing from another host', async () => {
    const context = await chrome.newContext({ viewport: { width: 380, height: 620 } });
    const page = await context.newPage();
    const requests = recordRequests(page);
    await page.goto(ui.appPage, { waitUntil: 'load' });
    const facts = await page.evaluate(() => {
      const attr = (sel: string, name: string) => document.querySelector(sel)?.getAttribute(name) ?? null;
      const links = [...document.querySelectorAll('link')].map((l) => ({
        rel: l.rel,
        href: l.getAttribute('href'),
        absolute: l.href,
        sizes: l.getAttribute('sizes'),
        type: l.getAttribute('type'),
      }));
      const body = getComputedStyle(document.body);
      // computed colours may be oklch(); let a canvas turn them into sRGB bytes
      const rgb = (color: string) => {
        const ctx = document.createElement('canvas').getContext('2d')!;
        ctx.fillStyle = color;
        ctx.fillRect(0, 0, 1, 1);
        return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
      };
      return {
        lang: document.documentElement.lang,
        charset: document.characterSet,
        viewport: attr('meta[name="viewport"]', 'content'),
        title: document.title,
        links,
        rootCount: document.querySelectorAll('#root').length,
        bodyChildren: [...document.body.children].map(
          (c) => c.tagName.toLowerCase() + (c.id ? '#' + c.id : ''),
        ),
        overflow: body.overflow,
        userSelect: body.userSelect,
        background: rgb(body.backgroundColor),
        color: rgb(body.color),
        fontFamily: body.fontFamily,
        monoFamily: getComputedStyle(document.documentElement).getPropertyValue('--font-mono'),
      };
    });
    const icons = await Promise.all(
      ['/favicon.svg', '/favicon.png', '/favicon.ico', '/logo.png'].map(async (path) => {
        const response = await page.request.get(ui.origin + path);
        return [path, response.status()] as const;
      }),
    );
    await context.close();

    expect(facts.lang).toBe('en');
    expect(facts.charset).toBe('UTF-8');
    expect(facts.viewport).toBe('width=device-width, initial-scale=1.0');
    expect(facts.title).toBe('Pendula Tracker');
    expect(facts.links).toEqual(
      expect.arrayContaining([
        expect.objectContaining({ rel: 'icon', href: '/favicon.svg', type: 'image/svg+xml' }),
        expect.objectContaining({ rel: 'icon', href: '/favicon.png', sizes: '64x64' }),
        expect.objectContaining({ rel: 'icon', href: '/favicon.ico' }),
        expect.objectContaining({ rel: 'apple-touch-icon', href: '/logo.png' }),
      ]),
    );
    // No preconnect or stylesheet of a font service: the page's links stay on its own origin.
    for (const link of facts.links) {
      expect(new URL(link.absolute).origin, `${link.rel} ${link.href}`).toBe(ui.origin);
    }
    expect(facts.links.map((l) => l.rel)).not.toContain('preconnect');
    expect(requests.filter((url) => !url.startsWith(`${ui.origin}/`))).toEqual([]);
    expect(icons).toEqual([
      ['/favicon.svg', 200],
      ['/favicon.png', 200],
      ['/favicon.ico', 200],
      ['/logo.png', 200],
    ]);
    expect(facts.rootCount).toBe(1);
    expect(facts.bodyChildren).toEqual(['div#root']);
    expect(facts.overflow).toBe('hidden');
    expect(facts.userSelect).toBe('none');
    expect(facts.fontFamily).toMatch(/^"Plus Jakarta Sans",.*sans-serif$/);
    expect(facts.monoFamily).toMatch(/JetBrains Mono.*monospace/);
    const luminance = ([r = 0, g = 0, b = 0]: number[]) => 0.2126 * r + 0.7152 * g + 0.0722 * b;
    expect(luminance(facts.background)).toBeLessThan(40);
    expect(luminance(facts.color)).toBeGreaterThan(200);
  });

  it('a signed-in session talks only to the page and the backend, and draws with its own two families', async () => {
    // The consent step is its own flow; here the seeded user has already agreed.
    const { reply: accepted } = await backend.acceptTerms();
    expect(accepted.ok).toBe(true);

    const context = await chrome.newContext({ viewport: { width: 380, height: 620 } });
    const page = await context.newPage();
    const requests = recordRequests(page);
    const fontFiles: string[] = [];
    page.on('response', (response) => {
      if (response.request().resourceType() === 'font' && response.ok()) fontFiles.push(response.url());
    });
    try {
      await page.goto(ui.appPage);
      await page.getByLabel('Email Address').fill(backend.account.email);
      await page.getByLabel('Password').fill(backend.account.password);
      await page.getByRole('button', { name: 'Sign In as Owner' }).click();
      await expect
        .poll(() => page.getByText('Ready to Track').isVisible(), waitFor('the ready timer'))
        .toBe(true);

      // A short session: start, a snapshot, the clock moving, stop.
      await page.getByRole('button', { name: 'Start tracking' }).click();
      await expect
        .poll(() => page.getByText('Active Work Session').isVisible(), waitFor('the session'))
        .toBe(true);
      await page.getByRole('button', { name: 'Snapshot' }).click();
      // Outside the shell the picture is a stand-in, which the notice may call a failure.
      await expect
        .poll(
          async () =>
            (
              await page
                .locator('[data-testid="snapshot-notice"], [data-testid="snapshot-error"]')
                .allTextContents()
            ).join(''),
          waitFor('the snapshot notice'),
        )
        .toMatch(/^Snapshot (captured|failed: .+)$/);
      await expect
        .poll(() => page.getByTestId('elapsed').textContent(), waitFor('the clock to pass two seconds'))
        .toMatch(/^00:00:(0[2-9]|[1-5]\d)$/);
      await page.getByRole('button', { name: 'Stop tracking' }).click();
      await expect.poll(() => page.getByText('Ready to Track').isVisible(), waitFor('the stop')).toBe(true);

      const faces = await fontFaces(page);
      const used = await page.evaluate(() => ({
        body: getComputedStyle(document.body).fontFamily,
        digits: getComputedStyle(document.querySelector('[data-testid="elapsed"]')!).fontFamily,
      }));

      const elsewhere = requests.filter(
        (url) =>
          !url.startsWith(`${ui.origin}/`) &&
          !url.startsWith(`${backend.origin}/`) &&
          !url.startsWith('data:') &&
          !url.startsWith('blob:'),
      );
      expect(elsewhere, 'requests to a third host').toEqual([]);
      expect(requests.some((url) => url.startsWith(`${backend.origin}/`))).toBe(true);

      const loaded = faces.filter((f) => f.status === 'loaded');
      expect(new Set(loaded.map((f) => f.family))).toEqual(new Set(['Plus Jakarta Sans', 'JetBrains Mono']));
      expect(faces.filter((f) => f.status === 'error')).toEqual([]);
      expect(loaded).toEqual(
        expect.arrayContaining([
          expect.objectContaining({ family: 'Plus Jakarta Sans', weight: '700', style: 'normal' }),
          expect.objectContaining({ family: 'JetBrains Mono', weight: '800', style: 'normal' }),
        ]),
      );
      expect(used.body.split(',')[0]).toBe('"Plus Jakarta Sans"');
      expect(used.digits.split(',')[0]).toBe('"JetBrains Mono"');
      // The faces came as woff2 files from the page's own origin, Latin only.
      expect(fontFiles.length).toBe(loaded.length);
      for (const url of fontFiles)
        expect(url).toMatch(new RegExp(`^${ui.origin}/.*-latin-\\d{3}-(normal|italic)\\.woff2`));
    } finally {
      await context.close();
    }
  });
});
