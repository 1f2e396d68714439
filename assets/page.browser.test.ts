import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, startUiServer, type BrowserHandle, type UiServerHandle } from '../ui/test-support';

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

describe('index.html in Chromium without network', () => {
  it('declares language, viewport, title, icons and the two web fonts, and loads with system fonts', async () => {
    const context = await chrome.newContext({ viewport: { width: 380, height: 620 } });
    const page = await context.newPage();
    const failedFonts: string[] = [];
    page.on('requestfailed', (r) => {
      if (r.url().startsWith('https://fonts.')) failedFonts.push(r.url());
    });
    await page.goto(ui.appPage, { waitUntil: 'load' });
    const facts = await page.evaluate(() => {
      const attr = (sel: string, name: string) => document.querySelector(sel)?.getAttribute(name) ?? null;
      const links = [...document.querySelectorAll('link')].map((l) => ({
        rel: l.rel,
        href: l.getAttribute('href'),
        sizes: l.getAttribute('sizes'),
        type: l.getAttribute('type'),
        crossorigin: l.hasAttribute('crossorigin'),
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
        expect.objectContaining({ rel: 'preconnect', href: 'https://fonts.googleapis.com' }),
        expect.objectContaining({ rel: 'preconnect', href: 'https://fonts.gstatic.com', crossorigin: true }),
      ]),
    );
    const fonts = facts.links.find(
      (l) => l.rel === 'stylesheet' && l.href?.startsWith('https://fonts.googleapis.com'),
    );
    expect(fonts?.href).toContain('family=Plus+Jakarta+Sans:wght@400..800');
    expect(fonts?.href).toContain('family=JetBrains+Mono:wght@400..600');
    expect(failedFonts.length).toBeGreaterThan(0); // it was tried, failed, and the page loaded anyway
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
});
