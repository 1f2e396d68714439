// A signed-in window with a running session, inside a stand-in of the shell's relay, against
// the reference backend: sign-in links that this window did not ask for arrive from the core.
import { randomUUID } from 'node:crypto';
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

// Under a loaded machine the dev server compiles modules on first request: poll generously.
const eventually = <T>(probe: () => Promise<T> | T, message: string) =>
  expect.poll(probe, { timeout: 30_000, interval: 100, message });

let backend: BackendHandle;
let ui: UiServerHandle;
let chromium: BrowserHandle;

const APP_PAGE_PATH = '/ui/app/app-page.test.html';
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

const oauthRequests = () => backend.log.filter((line) => line.includes(' POST /api/v1/auth/oauth ')).length;
const runningEntries = async () =>
  ((await backend.dump()) as { timeEntries: Array<{ isRunning: boolean }> }).timeEntries.filter(
    (e) => e.isRunning,
  ).length;

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(
    ([e, p]) =>
      (window as unknown as { __relay: { emit(e: string, p: unknown): void } }).__relay.emit(e as string, p),
    [event, payload] as const,
  );

const stored = (page: Page) =>
  page.evaluate(() => ({
    token: localStorage.getItem('auth_token'),
    user: localStorage.getItem('auth_user'),
    org: localStorage.getItem('auth_org'),
  }));

const RELAY = {
  'shell:startup_links': ok([]),
  'shell:listeners_ready': ok(null),
  open_external_url: ok(null),
  start_timer: ok(null),
  stop_timer: ok(5),
  get_tracker_metrics: ok({
    is_tracking: true,
    elapsed_seconds: 1,
    idle_seconds: 0,
    mouse_events_count: 0,
    keyboard_events_count: 0,
    activity_score: 0,
  }),
  snapshot_interval: ok([0, 0]),
  get_active_app: ok({ app_name: 'Terminal', title: 'bash', process_id: 7 }),
  take_screenshot: ok({ base64_image: 'data:image/jpeg;base64,', width: 1, height: 1, is_blurred: false }),
};

const link = (token: string) => `pendula://auth/callback#access_token=${encodeURIComponent(token)}`;

/** The window inside the stand-in shell, signed in as the seeded account (terms accepted here). */
async function openSignedIn(options: { expireFirst?: boolean } = {}) {
  const context = await chromium.newContext();
  const page = await context.newPage();
  await installFakeRelay(page, RELAY);
  await page.route(
    (url) => url.origin === ui.origin && url.pathname === '/',
    (route) => route.continue({ url: ui.origin + APP_PAGE_PATH }),
  );
  const own = await backend.signIn();
  const ownUser = {
    ...(own.data.user as Record<string, unknown>),
    termsAcceptedAt: '2026-01-01T00:00:00.000Z',
    privacyAcceptedAt: '2026-01-01T00:00:00.000Z',
    termsVersion: '2026.8',
  };
  await page.goto(ui.blankPage);
  await page.evaluate(
    ([token, user, org]) => {
      localStorage.setItem('auth_token', token as string);
      localStorage.setItem('auth_user', user as string);
      localStorage.setItem('auth_org', org as string);
    },
    [own.token, JSON.stringify(ownUser), JSON.stringify(own.data.activeOrganization)] as const,
  );
  if (options.expireFirst) {
    const expired = await fetch(`${backend.origin}/__admin/expire-tokens`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${backend.adminToken}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: backend.account.email }),
    });
    expect(expired.ok).toBe(true);
  }
  await page.goto(ui.origin + '/');
  await eventually(
    async () =>
      page.evaluate(() =>
        (window as unknown as { __relay: { calls: Array<{ cmd: string }> } }).__relay.calls.some(
          (c) => c.cmd === 'shell:listeners_ready',
        ),
      ),
    'the page to say its listeners are ready',
  ).toBe(true);
  return { context, page };
}

describe('a sign-in link the window did not ask for', () => {
  it('is asked about; keeping the account changes nothing, signing in ends the session first', async () => {
    const { context, page } = await openSignedIn();
    await page.getByTestId('timer-toggle').click();
    await eventually(() => page.getByText('Active Work Session').isVisible(), 'the session to run').toBe(
      true,
    );
    await eventually(runningEntries, 'the running entry on the backend').toBe(1);
    const before = await stored(page);

    // Links that only look like the callback are not even checked.
    const other = `other-${randomUUID().slice(0, 8)}@example.test`;
    const bait = await backend.devToken(other);
    const oauthBefore = oauthRequests();
    await emit(page, 'pendula-oauth-callback', [`https://evil.example/auth/callback#access_token=${bait}`]);
    await emit(page, 'pendula-oauth-callback', [`pendula://evil.example/auth/callback#access_token=${bait}`]);

    // The real one is checked once and asked about.
    await emit(page, 'pendula-oauth-callback', [link(await backend.devToken(other))]);
    const question = page.getByRole('alertdialog', { name: `Sign in as ${other}?` });
    await eventually(() => question.isVisible(), 'the question about the other account').toBe(true);
    expect(oauthRequests() - oauthBefore).toBe(1);

    await page.getByRole('button', { name: 'Keep Current Account' }).click();
    await eventually(() => question.count(), 'the question to close').toBe(0);
    expect(await stored(page)).toEqual(before);
    expect(await page.getByText('Active Work Session').isVisible()).toBe(true);
    expect(await runningEntries()).toBe(1);
    expect(await page.getByText('Finishing Google sign-in\u2026').count()).toBe(0);

    // Asked again with a fresh link, the user switches: the session ends under the old sign-in,
    // then the new identity accepts the terms and gets its workspace.
    await emit(page, 'pendula-oauth-callback', [link(await backend.devToken(other))]);
    await eventually(() => question.isVisible(), 'the question about the fresh link').toBe(true);
    await page.getByRole('button', { name: 'Sign In', exact: true }).click();
    await eventually(runningEntries, 'the old session to stop').toBe(0);
    const agree = page.getByRole('checkbox');
    await eventually(() => agree.isVisible(), 'the legal step of the new identity').toBe(true);
    await agree.check();
    await page.getByRole('button', { name: 'Create workspace' }).click();
    await eventually(
      async () => (JSON.parse((await stored(page)).user ?? 'null') as { email?: string } | null)?.email,
      'the new account to be stored',
    ).toBe(other);
    expect((await stored(page)).token).not.toBe(before.token);
    await context.close();
  });

  it('is not asked about while this window waits for the browser sign-in it started', async () => {
    // The sign-in ran out: the window asks to sign in again, and the user goes the Google way.
    const { context, page } = await openSignedIn({ expireFirst: true });
    await eventually(
      () => page.getByText('Your session has expired. Sign in again.').isVisible(),
      'the request to sign in again',
    ).toBe(true);
    await page.getByRole('button', { name: 'Continue with Google' }).click();
    await eventually(
      () => page.getByText('Finish Google sign-in in your browser', { exact: false }).isVisible(),
      'the hint to finish in the browser',
    ).toBe(true);

    const other = `browser-${randomUUID().slice(0, 8)}@example.test`;
    await emit(page, 'pendula-oauth-callback', [link(await backend.devToken(other))]);
    // The callback screen finishes it: the new identity's legal step, no question first.
    await eventually(
      () => page.getByRole('button', { name: 'Create workspace' }).isVisible(),
      'the legal step',
    ).toBe(true);
    expect(await page.getByRole('alertdialog').count()).toBe(0);
    await context.close();
  });
});
