// How the screens sit in a real Chromium: the header at the window's narrowest and widest with
// every mix of badges, tooltips that follow their control and lie under dialogs, and the text
// of the small pills centred in them.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  importIntoPage,
  launchChromium,
  startUiServer,
  type BrowserHandle,
  type UiServerHandle,
} from '../test-support';
import type { HeaderScene } from './screens.fixture';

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

const waitFor = (what: string) => ({ timeout: 20_000, message: `waiting for ${what}` });

type Fixture = typeof import('./screens.fixture');

async function openFixture(width: number, height = 620): Promise<Page> {
  const context = await chrome.newContext({ viewport: { width, height }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  await page.goto(ui.blankPage);
  await importIntoPage(page, '/ui/screens/screens.fixture.tsx', 'fixture');
  await page.evaluate(() => document.fonts.ready);
  return page;
}

function call<K extends keyof Fixture>(page: Page, name: K, ...args: Parameters<Fixture[K]>) {
  return page.evaluate(
    ({ name, args }) => {
      const fixture = (
        window as unknown as { __modules: { fixture: Record<string, (...a: unknown[]) => void> } }
      ).__modules.fixture;
      fixture[name]!(...args);
    },
    { name, args: args as unknown[] },
  );
}

const STATUSES: Array<[string, HeaderScene['status']]> = [
  ['no badge', { isOnline: true, pendingCount: 0, isSyncing: false }],
  ['offline', { isOnline: false, pendingCount: 0, isSyncing: false }],
  ['offline with 128 waiting', { isOnline: false, pendingCount: 128, isSyncing: false }],
  ['syncing', { isOnline: true, pendingCount: 5, isSyncing: true }],
  ['128 queued', { isOnline: true, pendingCount: 128, isSyncing: false }],
];

const SCENES: Array<{ name: string; scene: HeaderScene }> = STATUSES.flatMap(([name, status]) =>
  [true, false].flatMap((themeButton) =>
    [true, false].flatMap((privacy) =>
      ['macOS', 'ChromeOS'].map((platform) => ({
        name: `${name}${themeButton ? ', theme button' : ''}${privacy ? ', Blur' : ''}, ${platform}`,
        scene: { status, themeButton, privacy, platform, theme: 'dark' as const },
      })),
    ),
  ),
);

/** What a drawn header looks like: its boxes, the pills' overflow and what the platform pill says. */
function headerLayout(page: Page) {
  return page.evaluate(() => {
    const header = document.querySelector('header') as HTMLElement;
    const box = (el: Element) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    const drawn = (el: Element) => {
      const style = getComputedStyle(el);
      const r = el.getBoundingClientRect();
      return (
        style.visibility !== 'hidden' &&
        !el.closest('[hidden], [aria-hidden="true"].invisible, .invisible') &&
        r.width > 0 &&
        r.height > 0
      );
    };
    const all = [...header.querySelectorAll('*')].filter(drawn);
    // The pieces a user sees side by side, each of which must keep its own room.
    const pieces = [
      ...header.querySelectorAll(
        '[aria-hidden="true"].flex > span, span.w-px, img, [data-testid="platform-pill"], [data-testid="connectivity-badge"], [data-testid="privacy-badge"], button',
      ),
      ...[...header.querySelectorAll('span')].filter((s) => s.textContent === 'Pendula'),
    ].filter(drawn);
    const pills = [
      ...header.querySelectorAll(
        '[data-testid="platform-pill"], [data-testid="connectivity-badge"], [data-testid="privacy-badge"], [data-testid="user-initials"]',
      ),
      ...[...header.querySelectorAll('span')].filter((s) => s.textContent === 'Pendula'),
    ].filter(drawn) as HTMLElement[];
    return {
      header: box(header),
      outside: all
        .map((el) => ({ el: el.outerHTML.slice(0, 80), ...box(el) }))
        .filter(
          (b) =>
            b.left < box(header).left - 0.5 ||
            b.right > box(header).right + 0.5 ||
            b.top < box(header).top - 0.5 ||
            b.bottom > box(header).bottom + 0.5,
        ),
      clipped: pills
        .filter((p) => p.scrollWidth > p.clientWidth)
        .map((p) => `${p.textContent}: ${p.scrollWidth} > ${p.clientWidth}`),
      overlaps: pieces.flatMap((a, i) =>
        pieces.slice(i + 1).flatMap((b) => {
          const x = box(a);
          const y = box(b);
          const w = Math.min(x.right, y.right) - Math.max(x.left, y.left);
          const h = Math.min(x.bottom, y.bottom) - Math.max(x.top, y.top);
          return w > 0.5 && h > 0.5 && !a.contains(b) && !b.contains(a)
            ? [`${a.outerHTML.slice(0, 60)} / ${b.outerHTML.slice(0, 60)}`]
            : [];
        }),
      ),
      platform: document.querySelector('[data-testid="platform-pill"]')?.textContent ?? null,
    };
  });
}

/** Waits until two reads a frame apart agree: the platform pill settles after a measurement. */
async function settledLayout(page: Page) {
  let last = '';
  let layout: Awaited<ReturnType<typeof headerLayout>> | undefined;
  await expect
    .poll(async () => {
      await page.evaluate(
        () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))),
      );
      layout = await headerLayout(page);
      const now = JSON.stringify(layout);
      const same = now === last;
      last = now;
      return same;
    }, waitFor('the header to settle'))
    .toBe(true);
  return layout!;
}

describe('the header fits every mix of its badges', () => {
  it.each([340, 380, 480])('at %d px', async (width) => {
    const page = await openFixture(width);
    const shown = new Map<string, string | null>();
    try {
      for (const { name, scene } of SCENES) {
        await call(page, 'showHeader', scene);
        const layout = await settledLayout(page);
        expect(layout.header.right - layout.header.left).toBe(width);
        expect(layout.outside, `${name}: boxes outside the header`).toEqual([]);
        expect(layout.clipped, `${name}: clipped text`).toEqual([]);
        expect(layout.overlaps, `${name}: overlapping pieces`).toEqual([]);
        const short = scene.platform === 'macOS' ? 'mac' : 'CrOS';
        expect([scene.platform, short, null], name).toContain(layout.platform);
        shown.set(name, layout.platform);
      }
    } finally {
      await page.context().close();
    }
    // With room to spare the pill keeps its full name; it gives way only where the badges crowd it.
    const plain = SCENES.find(
      (s) => !s.scene.themeButton && !s.scene.privacy && s.name.startsWith('no badge'),
    )!;
    expect(shown.get(plain.name)).toBe(plain.scene.platform);
    if (width === 480) {
      for (const { name, scene } of SCENES) expect(shown.get(name), name).toBe(scene.platform);
    }
  });
});

/** The tooltip that is showing now, if any: its text and what lies at its centre. */
function visibleTip(page: Page) {
  return page.evaluate(() => {
    const tip = [...document.querySelectorAll('[role="tooltip"]')].find((t) => !(t as HTMLElement).hidden) as
      HTMLElement | undefined;
    if (!tip) return null;
    const r = tip.getBoundingClientRect();
    // A tooltip lets presses through, so the hit test would pass over it without this.
    tip.style.pointerEvents = 'auto';
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    tip.style.pointerEvents = '';
    return {
      text: tip.textContent,
      onTop: top === tip || tip.contains(top),
      under: top?.closest('[role="dialog"], [aria-modal="true"]') ? 'dialog' : (top?.tagName ?? null),
      inWindow: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
    };
  });
}

describe('tooltips', () => {
  it('the start/stop tooltip says what a press does now, also while the pointer stays on it', async () => {
    const page = await openFixture(380);
    try {
      await call(page, 'showTimer');
      const toggle = page.getByTestId('timer-toggle');
      await toggle.hover();
      await expect
        .poll(() => visibleTip(page), waitFor('the tooltip'))
        .toMatchObject({
          text: 'Start tracking',
          onTop: true,
          inWindow: true,
        });
      for (const next of ['Stop tracking', 'Start tracking', 'Stop tracking']) {
        await toggle.click(); // the pointer does not leave the button
        await expect
          .poll(() => visibleTip(page), waitFor(`the tooltip to say ${next}`))
          .toMatchObject({ text: next, onTop: true });
        expect(await toggle.getAttribute('aria-label')).toBe(next);
      }
    } finally {
      await page.context().close();
    }
  });

  it('keyboard focus shows the tooltip, a key press updates it, and Escape puts it away', async () => {
    const page = await openFixture(380);
    try {
      await call(page, 'showTimer');
      await page.keyboard.press('Tab');
      await expect
        .poll(
          () => page.evaluate(() => document.activeElement?.getAttribute('data-testid')),
          waitFor('focus'),
        )
        .toBe('timer-toggle');
      await expect
        .poll(() => visibleTip(page), waitFor('the tooltip'))
        .toMatchObject({ text: 'Start tracking' });
      await page.keyboard.press('Enter');
      await expect
        .poll(() => visibleTip(page), waitFor('the tooltip to say Stop tracking'))
        .toMatchObject({ text: 'Stop tracking' });
      await page.keyboard.press('Escape');
      await expect.poll(() => visibleTip(page), waitFor('the tooltip to go')).toBeNull();
    } finally {
      await page.context().close();
    }
  });

  it('a tooltip lies under a dialog that opens over it', async () => {
    const page = await openFixture(380);
    try {
      await call(page, 'showTimer');
      await page.getByTestId('timer-toggle').hover();
      await expect.poll(() => visibleTip(page), waitFor('the tooltip')).toMatchObject({ onTop: true });
      await call(page, 'showConsent');
      await expect
        .poll(() => page.locator('[role="dialog"], [aria-modal="true"]').count(), waitFor('the dialog'))
        .toBeGreaterThan(0);
      // Shown or hidden by now, a tooltip never covers the dialog.
      await expect
        .poll(() => visibleTip(page), waitFor('the dialog over the tooltip'))
        .toSatisfy((tip) => tip === null || (tip.onTop === false && tip.under === 'dialog'));
      const layers = await page.evaluate(() => {
        const tip = document.querySelector('[role="tooltip"]') as HTMLElement;
        tip.hidden = false; // what it would be, shown
        tip.style.pointerEvents = 'auto';
        const r = tip.getBoundingClientRect();
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return {
          onTop: top === tip || tip.contains(top),
          inDialog: Boolean(top?.closest('[aria-modal="true"]')),
        };
      });
      expect(layers).toEqual({ onTop: false, inDialog: true });
    } finally {
      await page.context().close();
    }
  });
});

describe('the text of small pills', () => {
  it.each(['dark', 'light'] as const)('sits in the middle of its pill (%s)', async (theme) => {
    const page = await openFixture(480, 900);
    try {
      await call(page, 'showPills', theme);
      await page.evaluate(() => document.fonts.ready);
      const centres = await page.evaluate(() => {
        const measure = (text: HTMLElement) => {
          const pill = text.parentElement as HTMLElement;
          const style = getComputedStyle(text);
          // The letters' box: from the capitals' top down to the baseline.
          const ctx = document.createElement('canvas').getContext('2d')!;
          ctx.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          const cap = ctx.measureText('H').actualBoundingBoxAscent;
          const probe = document.createElement('span');
          probe.style.cssText = 'display:inline-block;width:0;height:0;vertical-align:baseline';
          text.append(probe);
          const baseline = probe.getBoundingClientRect().bottom;
          probe.remove();
          const box = pill.getBoundingClientRect();
          return {
            text: text.textContent,
            offset: Math.round((baseline - cap / 2 - (box.top + box.height / 2)) * 100) / 100,
          };
        };
        const wanted = [
          '[data-testid="privacy-badge"]',
          '[data-testid="connectivity-badge"]',
          '[data-testid="user-initials"]',
          '[data-testid="platform-pill"]',
        ];
        const texts = wanted.map((sel) => document.querySelector(sel)?.querySelector(':scope > span.block'));
        const byText = (t: string) =>
          [...document.querySelectorAll('span.block')].find((s) => s.textContent === t) ?? null;
        return [...texts, byText('Blur: On'), byText('Snapshot'), byText('82% Active')].map((t) =>
          t ? measure(t as HTMLElement) : null,
        );
      });
      expect(centres.map((c) => c?.text)).toEqual([
        'Blur',
        'Offline (3)',
        'AL',
        'Linux',
        'Blur: On',
        'Snapshot',
        '82% Active',
      ]);
      for (const c of centres)
        expect(Math.abs(c!.offset), `${c!.text} is ${c!.offset} px off`).toBeLessThanOrEqual(1);
    } finally {
      await page.context().close();
    }
  });
});
