import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import {
  importIntoPage,
  installFakeRelay,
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

async function openPage(
  setup?: (page: Page) => Promise<void>,
): Promise<{ page: Page; context: BrowserContext }> {
  const context = await chrome.newContext();
  const page = await context.newPage();
  if (setup) await setup(page);
  await page.goto(ui.blankPage);
  await importIntoPage(page, '/ui/bridge/native-bridge.ts', 'bridge');
  await importIntoPage(page, '/ui/bridge/placeholder.ts', 'placeholder');
  return { page, context };
}

interface PlaceholderFacts {
  prefix: string;
  jpegMagic: boolean;
  width: number;
  height: number;
  isBlurred: boolean;
  keys: string[];
  background: number[];
  /** mean absolute difference between horizontally adjacent pixels: high for sharp text */
  edgeEnergy: number;
  /** a pixel in the middle of the title text */
  titleMax: number[];
}

async function placeholderFacts(page: Page, shouldBlur: boolean): Promise<PlaceholderFacts> {
  return page.evaluate(async (blur) => {
    type Bridge = { NativeBridge: { takeScreenshot(b: boolean): Promise<Record<string, unknown>> } };
    const bridge = (window as unknown as { __modules: { bridge: Bridge } }).__modules.bridge;
    const shot = await bridge.NativeBridge.takeScreenshot(blur);
    const url = String(shot.base64_image);
    const bytes = atob(url.slice(url.indexOf(',') + 1));
    const image = new Image();
    image.src = url;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const ctx = canvas.getContext('2d')!;
    ctx.drawImage(image, 0, 0);
    const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
    let energy = 0;
    for (let y = 0; y < canvas.height; y++) {
      for (let x = 1; x < canvas.width; x++) {
        const i = (y * canvas.width + x) * 4;
        energy +=
          Math.abs(data[i]! - data[i - 4]!) +
          Math.abs(data[i + 1]! - data[i - 3]!) +
          Math.abs(data[i + 2]! - data[i - 2]!);
      }
    }
    // brightest blue-ish pixel in the title's box (x 40..300, y 40..65)
    let best = [0, 0, 0];
    for (let y = 40; y < 65; y++) {
      for (let x = 40; x < 300; x++) {
        const i = (y * canvas.width + x) * 4;
        if (data[i + 2]! > best[2]!) best = [data[i]!, data[i + 1]!, data[i + 2]!];
      }
    }
    const corner = ctx.getImageData(600, 340, 1, 1).data;
    return {
      prefix: url.slice(0, 23),
      jpegMagic: bytes.charCodeAt(0) === 0xff && bytes.charCodeAt(1) === 0xd8 && bytes.charCodeAt(2) === 0xff,
      width: image.naturalWidth,
      height: image.naturalHeight,
      isBlurred: shot.is_blurred as boolean,
      keys: Object.keys(shot).sort(),
      background: [corner[0]!, corner[1]!, corner[2]!],
      edgeEnergy: energy / (canvas.width * canvas.height),
      titleMax: best,
    };
  }, shouldBlur);
}

describe('placeholder screenshot in Chromium', () => {
  it('is a 640 x 360 JPEG data URL; the blurred one is visibly softer than the sharp one', async () => {
    const { page, context } = await openPage();
    const sharp = await placeholderFacts(page, false);
    const blurred = await placeholderFacts(page, true);
    await context.close();

    for (const [facts, flag] of [
      [sharp, false],
      [blurred, true],
    ] as const) {
      expect(facts.prefix).toBe('data:image/jpeg;base64,');
      expect(facts.jpegMagic).toBe(true);
      expect([facts.width, facts.height]).toEqual([640, 360]);
      expect(facts.isBlurred).toBe(flag);
      expect(facts.keys).toEqual(['base64_image', 'is_blurred']);
      // #0f172a away from the text, within JPEG's error
      facts.background.forEach((c, i) => expect(Math.abs(c - [0x0f, 0x17, 0x2a][i]!)).toBeLessThanOrEqual(6));
    }
    // the title is drawn in #38bdf8: its brightest pixel is close to that when sharp
    expect(sharp.titleMax[2]).toBeGreaterThan(200);
    expect(blurred.titleMax[2]).toBeLessThan(sharp.titleMax[2]! - 40);
    expect(sharp.edgeEnergy).toBeGreaterThan(blurred.edgeEnergy * 3);
  });
});

describe('placeholder blur where the canvas filter does not work', () => {
  it('the script blur comes out like the canvas filter', async () => {
    const { page, context } = await openPage();
    const diff = await page.evaluate(async () => {
      type Mod = { drawPlaceholderScreenshot(c: HTMLCanvasElement, blur: boolean, filter?: boolean): string };
      const mod = (window as unknown as { __modules: { placeholder: Mod } }).__modules.placeholder;
      const pixelsOf = async (url: string) => {
        const image = new Image();
        image.src = url;
        await image.decode();
        const canvas = document.createElement('canvas');
        canvas.width = image.naturalWidth;
        canvas.height = image.naturalHeight;
        const ctx = canvas.getContext('2d')!;
        ctx.drawImage(image, 0, 0);
        return ctx.getImageData(0, 0, canvas.width, canvas.height).data;
      };
      const make = (blur: boolean, filter: boolean) =>
        mod.drawPlaceholderScreenshot(document.createElement('canvas'), blur, filter);
      const viaFilter = await pixelsOf(make(true, true));
      const viaScript = await pixelsOf(make(true, false));
      const sharp = await pixelsOf(make(false, true));
      const meanDiff = (a: Uint8ClampedArray, b: Uint8ClampedArray) => {
        let sum = 0;
        let worst = 0;
        for (let i = 0; i < a.length; i += 4) {
          for (let c = 0; c < 3; c++) {
            const d = Math.abs(a[i + c]! - b[i + c]!);
            sum += d;
            worst = Math.max(worst, d);
          }
        }
        return { mean: sum / ((a.length / 4) * 3), worst };
      };
      return { scriptVsFilter: meanDiff(viaScript, viaFilter), sharpVsFilter: meanDiff(sharp, viaFilter) };
    });
    await context.close();
    expect(diff.scriptVsFilter.mean).toBeLessThan(1);
    expect(diff.scriptVsFilter.worst).toBeLessThan(16);
    expect(diff.sharpVsFilter.worst).toBeGreaterThan(60);
  });
});

describe('bridge over the relay protocol', () => {
  it('passes commands and results through the relay unchanged', async () => {
    const metrics = {
      is_tracking: true,
      elapsed_seconds: 5,
      idle_seconds: 1,
      mouse_events_count: 2,
      keyboard_events_count: 3,
      activity_score: 40,
    };
    const shot = {
      base64_image: 'data:image/jpeg;base64,/9j/',
      width: 1920,
      height: 1080,
      is_blurred: false,
    };
    const { page, context } = await openPage((p) =>
      installFakeRelay(p, {
        start_timer: { ok: true, json: 'null' },
        get_tracker_metrics: { ok: true, json: JSON.stringify(metrics) },
        snapshot_interval: { ok: true, json: '[12,40]' },
        take_screenshot: { ok: true, json: JSON.stringify(shot) },
        stop_timer: { ok: true, json: '4242' },
        open_external_url: { ok: true, json: 'null' },
      }),
    );
    const result = await page.evaluate(async () => {
      type B = Record<string, (...a: unknown[]) => Promise<unknown>>;
      const b = (window as unknown as { __modules: { bridge: { NativeBridge: B } } }).__modules.bridge
        .NativeBridge;
      let opened = 0;
      window.open = () => {
        opened += 1;
        return null;
      };
      const out = {
        start: await b.startTimer!(300, 7.8),
        metrics: await b.getTrackerMetrics!(),
        pair: await b.snapshotInterval!(),
        shot: await b.takeScreenshot!(false),
        open: await b.openExternalUrl!('https://pendula.app/help/'),
        stop: await b.stopTimer!(),
        opened,
      };
      return { out, calls: (window as unknown as { __relay: { calls: unknown[] } }).__relay.calls };
    });
    await context.close();
    expect(result.out).toEqual({
      start: undefined,
      metrics,
      pair: [12, 40],
      shot,
      open: undefined,
      stop: 4242,
      opened: 0,
    });
    expect(result.calls).toEqual([
      { cmd: 'start_timer', args: { intervalSeconds: 300, baseElapsedSeconds: 7 } },
      { cmd: 'get_tracker_metrics', args: {} },
      { cmd: 'snapshot_interval', args: {} },
      { cmd: 'take_screenshot', args: { shouldBlur: false } },
      { cmd: 'open_external_url', args: { url: 'https://pendula.app/help/' } },
      { cmd: 'stop_timer', args: {} },
    ]);
  });

  it('idle seconds and attention over the relay: 0 is an answer, an error or no shell is null', async () => {
    type B = Record<string, () => Promise<unknown>>;
    const ask = (page: Page) =>
      page.evaluate(async () => {
        const b = (window as unknown as { __modules: { bridge: { NativeBridge: B } } }).__modules.bridge
          .NativeBridge;
        const out = { idle: await b.getIdleSeconds!(), attention: await b.requestAttention!() };
        const relay = (window as unknown as { __relay?: { calls: unknown[] } }).__relay;
        return { ...out, calls: relay ? relay.calls : null };
      });
    const answering = await openPage((p) =>
      installFakeRelay(p, {
        get_idle_seconds: { ok: true, json: '0' },
        request_attention: { ok: true, json: 'null' },
      }),
    );
    const failing = await openPage((p) =>
      installFakeRelay(p, {
        get_idle_seconds: { ok: false, error: 'idle time is not available on this display' },
        request_attention: { ok: false, error: 'the main window is not open' },
      }),
    );
    const plain = await openPage();
    const results = [await ask(answering.page), await ask(failing.page), await ask(plain.page)];
    await Promise.all([answering.context.close(), failing.context.close(), plain.context.close()]);
    const calls = [
      { cmd: 'get_idle_seconds', args: {} },
      { cmd: 'request_attention', args: {} },
    ];
    expect(results).toEqual([
      { idle: 0, attention: undefined, calls },
      { idle: null, attention: undefined, calls },
      { idle: null, attention: undefined, calls: null },
    ]);
  });

  it('command errors fall back: a failed capture gives the placeholder and one warning', async () => {
    const { page, context } = await openPage((p) =>
      installFakeRelay(p, {
        take_screenshot: { ok: false, error: 'capture tool failed: scrot not found' },
        get_active_app: { ok: false, error: 'no window' },
        open_external_url: { ok: false, error: 'That link cannot be opened from the tracker.' },
      }),
    );
    const warnings: string[] = [];
    page.on('console', (m) => {
      if (m.type() === 'warning') warnings.push(m.text());
    });
    const result = await page.evaluate(async () => {
      type B = Record<string, (...a: unknown[]) => Promise<Record<string, unknown>>>;
      const b = (window as unknown as { __modules: { bridge: { NativeBridge: B } } }).__modules.bridge
        .NativeBridge;
      const opened: unknown[][] = [];
      window.open = (...args: unknown[]) => {
        opened.push(args);
        return null;
      };
      const shot = await b.takeScreenshot!(true);
      const app = await b.getActiveApp!();
      await b.openExternalUrl!('https://pendula.app/privacy/');
      return { prefix: String(shot.base64_image).slice(0, 23), blurred: shot.is_blurred, app, opened };
    });
    await context.close();
    expect(result).toEqual({
      prefix: 'data:image/jpeg;base64,',
      blurred: true,
      app: { app_name: 'Visual Studio Code', title: 'payment.service.ts — crewloom-os', process_id: 8421 },
      opened: [['https://pendula.app/privacy/', '_blank', 'noopener,noreferrer']],
    });
    expect(warnings).toHaveLength(1);
    expect(warnings[0]).toContain('capture tool failed: scrot not found');
  });

  it('events and deep links arrive through the lazily loaded clients; iframe messages are ignored', async () => {
    const { page, context } = await openPage((p) =>
      installFakeRelay(p, {
        'shell:startup_links': { ok: true, json: '["pendula://auth/callback#token=abc"]' },
        'shell:listeners_ready': { ok: true, json: 'null' },
      }),
    );
    await importIntoPage(page, '/ui/bridge/shell.ts', 'shell');
    const result = await page.evaluate(async () => {
      type Shell = {
        loadEvents(): Promise<{
          listen(n: string, h: (e: { payload: unknown }) => void): Promise<() => void>;
          notifyListenersReady(): Promise<void>;
        }>;
        loadDeepLink(): Promise<{
          getCurrent(): Promise<string[] | null>;
          onOpenUrl(h: (u: string[]) => void): Promise<() => void>;
        }>;
      };
      const w = window as unknown as {
        __modules: { shell: Shell };
        __relay: { emit(e: string, p: unknown): void; calls: unknown[] };
      };
      const events = await w.__modules.shell.loadEvents();
      const deepLink = await w.__modules.shell.loadDeepLink();
      const ticks: unknown[] = [];
      const links: string[][] = [];
      const stopTicks = await events.listen('screenshot_tick', (e) => ticks.push(e.payload));
      await deepLink.onOpenUrl((u) => links.push(u));
      await events.notifyListenersReady();
      const settle = () => new Promise((r) => setTimeout(r, 0));

      // a frame of the page forging a tick: it is not the page's own window, so it is ignored
      const frame = document.createElement('iframe');
      document.body.append(frame);
      (frame.contentWindow as unknown as { eval(code: string): void }).eval(
        "parent.postMessage({pendula:'event',event:'screenshot_tick',json:'{\"forged\":true}'},'*')",
      );
      w.__relay.emit('screenshot_tick', null);
      w.__relay.emit('screenshot_tick', { at: 1 });
      w.__relay.emit('shell:deep-link', ['pendula://auth/callback?error=denied']);
      await settle();
      await settle();
      stopTicks();
      w.__relay.emit('screenshot_tick', { at: 2 });
      await settle();
      return { ticks, links, startup: await deepLink.getCurrent(), calls: w.__relay.calls };
    });
    await context.close();
    expect(result.ticks).toEqual([null, { at: 1 }]);
    expect(result.links).toEqual([['pendula://auth/callback?error=denied']]);
    expect(result.startup).toEqual(['pendula://auth/callback#token=abc']);
    expect(result.calls).toEqual([
      { cmd: 'shell:listeners_ready', args: {} },
      { cmd: 'shell:startup_links', args: {} },
    ]);
  });
});
