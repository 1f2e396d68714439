// The window inside a stand-in of the shell's relay (real message protocol, canned core
// replies) against the reference backend: callback links from the core, listeners-ready, the
// core-paced screenshot tick and the core timer commands.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  installFakeRelay,
  launchChromium,
  startBackend,
  startUiServer,
  type BackendHandle,
  type BrowserHandle,
  type UiServerHandle,
} from '../test-support';

// A page under a loaded machine (the dev server compiles modules on first request) may take
// a while; polls wait generously instead of failing after the default second.
const eventually = <T>(probe: () => Promise<T> | T) => expect.poll(probe, { timeout: 30_000, interval: 100 });

let backend: BackendHandle;
let ui: UiServerHandle;
let chromium: BrowserHandle;

const APP_PAGE_PATH = '/ui/app/app-page.test.html';
const SHOT =
  'data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAP//////////////////////////////////////////////////////////////////////////////////////wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAACf/EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AKp//2Q==';

const ok = (value: unknown) => ({ ok: true, json: JSON.stringify(value) });

beforeAll(async () => {
  backend = await startBackend();
  ui = await startUiServer({ PENDULA_API_BASE: backend.baseUrl });
  chromium = await launchChromium();
});

afterAll(async () => {
  await chromium?.close();
  await ui?.close();
  await backend?.stop();
});

interface RelayView {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
}

const relayCalls = (page: Page) =>
  page.evaluate(() => (window as unknown as { __relay: RelayView }).__relay.calls.map((c) => c.cmd));

const oauthRequests = () => backend.log.filter((line) => line.includes(' POST /api/v1/auth/oauth ')).length;

describe('the window inside the shell', () => {
  it('finishes a callback link that arrives on both channels once, and drives the core', async () => {
    const context = await chromium.newContext();
    const page = await context.newPage();
    await installFakeRelay(page, {
      'shell:startup_links': ok([]),
      'shell:listeners_ready': ok(null),
      start_timer: ok(null),
      stop_timer: ok(61),
      get_tracker_metrics: ok({
        is_tracking: true,
        elapsed_seconds: 1,
        idle_seconds: 0,
        mouse_events_count: 2,
        keyboard_events_count: 3,
        activity_score: 77,
      }),
      snapshot_interval: ok([2, 3]),
      get_active_app: ok({ app_name: 'Terminal', title: 'bash', process_id: 7 }),
      take_screenshot: ok({ base64_image: SHOT, width: 1, height: 1, is_blurred: false }),
    });
    await page.route(
      (url) => url.origin === ui.origin && url.pathname === '/',
      (route) => route.continue({ url: ui.origin + APP_PAGE_PATH }),
    );
    await page.goto(ui.origin + '/');
    await eventually(() => page.getByText('Pendula Desktop').isVisible()).toBe(true);
    // Events are only sent once the page said its listeners are in place.
    await eventually(async () => (await relayCalls(page)).includes('shell:listeners_ready')).toBe(true);

    const token = await backend.devToken();
    const link = `pendula://auth/callback#access_token=${encodeURIComponent(token)}`;
    const before = oauthRequests();
    const emit = (event: string, payload: unknown) =>
      page.evaluate(
        ([e, p]) =>
          (window as unknown as { __relay: { emit(e: string, p: unknown): void } }).__relay.emit(
            e as string,
            p,
          ),
        [event, payload] as const,
      );
    await emit('pendula-oauth-callback', [link]);

    // The seeded user has no accepted terms yet: signed in, the consent dialog asks.
    const consent = page.getByRole('dialog', { name: 'Accept Terms & Privacy Policy' });
    await eventually(() => consent.isVisible()).toBe(true);
    expect(oauthRequests() - before).toBe(1);

    // The same link again, now as the shell's deep-link notice: already spent, so ignored.
    await emit('shell:deep-link', ['pendula://elsewhere', link]);
    await emit('shell:deep-link', ['pendula://elsewhere']);
    await page.getByRole('checkbox').first().check(); // a round trip through the page
    expect(oauthRequests() - before).toBe(1);
    expect(await page.getByText('Finishing Google sign-in\u2026').count()).toBe(0);
    expect(await page.getByText('This sign-in link is invalid', { exact: false }).count()).toBe(0);
    expect(await consent.isVisible()).toBe(true);
    await page.getByRole('checkbox').nth(1).check();
    await page.getByRole('button', { name: 'Agree and continue' }).click();
    await eventually(() => consent.count()).toBe(0);

    await page.getByTestId('timer-toggle').click();
    await eventually(() => page.getByText('Active Work Session').isVisible()).toBe(true);
    const startArgs = await page.evaluate(
      () =>
        (window as unknown as { __relay: RelayView }).__relay.calls.find((c) => c.cmd === 'start_timer')
          ?.args,
    );
    // The seeded first project takes a screenshot every minute.
    expect(startArgs).toEqual({ intervalSeconds: 60, baseElapsedSeconds: 0 });

    const shotsBefore = (await relayCalls(page)).filter((c) => c === 'take_screenshot').length;
    await page.evaluate(() =>
      (window as unknown as { __relay: { emit(e: string, p: unknown): void } }).__relay.emit(
        'screenshot_tick',
        null,
      ),
    );
    await eventually(
      async () => (await relayCalls(page)).filter((c) => c === 'take_screenshot').length,
    ).toBeGreaterThan(shotsBefore);
    await eventually(async () => {
      const dump = (await backend.dump()) as {
        screenshots: Array<{ mouseEvents: number; keyboardEvents: number }>;
      };
      return dump.screenshots.some((s) => s.mouseEvents === 2 && s.keyboardEvents === 3);
    }).toBe(true);

    await page.getByTestId('timer-toggle').click();
    await eventually(() => page.getByText('Ready to Track').isVisible()).toBe(true);
    await eventually(async () => {
      const dump = (await backend.dump()) as { timeEntries: Array<{ isRunning: boolean; source: string }> };
      return dump.timeEntries.filter((e) => e.isRunning).length;
    }).toBe(0);
    // The core's total makes the local entry: 61 s.
    await eventually(() => page.getByText('0.02h', { exact: false }).count()).toBeGreaterThan(0);
    await context.close();
  });
});
