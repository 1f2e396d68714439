// The whole window in Chromium against the reference backend: the UI runs as in a plain
// browser (no shell mark), so the native bridge falls back to its simulated timer and drawn
// screenshots, and every backend call is real HTTP.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import {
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
const contexts: BrowserContext[] = [];

// The program's page (through the UI server, which adds its build settings), served for "/"
// and for the browser sign-in callback address.
const APP_PAGE_PATH = '/ui/app/app-page.test.html';

beforeAll(async () => {
  backend = await startBackend();
  ui = await startUiServer({ PENDULA_API_BASE: backend.baseUrl });
  chromium = await launchChromium();
});

afterAll(async () => {
  for (const context of contexts) await context.close().catch(() => undefined);
  await chromium?.close();
  await ui?.close();
  await backend?.stop();
});

async function openApp(path = '/', prepare?: (page: Page) => Promise<void>): Promise<Page> {
  const context = await chromium.newContext();
  contexts.push(context);
  const page = await context.newPage();
  await page.route(
    (url) => url.origin === ui.origin && (url.pathname === '/' || url.pathname.startsWith('/auth/callback')),
    // Continued, not fulfilled: the page must come from the loopback address like the backend
    // does, or Chromium's local-network checks block the page's requests to it.
    (route) => route.continue({ url: ui.origin + APP_PAGE_PATH }),
  );
  if (prepare) await prepare(page);
  await page.goto(ui.origin + path);
  return page;
}

/** Signs the seeded user in through the dialog. */
async function passwordSignIn(page: Page, password = backend.account.password): Promise<void> {
  await page.getByLabel('Email Address').fill(backend.account.email);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign In as Owner' }).click();
}

/** What the backend answers a sign-in with a wrong password, read directly. */
async function wrongPasswordReply(): Promise<{ status: number; message?: string }> {
  const reply = await fetch(`${backend.baseUrl}/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: backend.account.email, password: 'not-the-password' }),
  });
  const body = (await reply.json().catch(() => ({}))) as { message?: string };
  return { status: reply.status, message: body.message };
}

async function acceptTermsDirectly(): Promise<{ token: string; orgId: string; user: unknown }> {
  const { token, orgId, data, reply } = await backend.acceptTerms();
  expect(reply.ok).toBe(true);
  const accepted = ((await reply.json()) as { data?: Record<string, unknown> }).data ?? {};
  return { token, orgId, user: { ...(data.user as object), ...accepted, termsVersion: '2026.8' } };
}

interface DumpEntry {
  id: string;
  projectId: string | null;
  taskId: string | null;
  isRunning: boolean;
  durationSeconds: number;
  source: string;
  notes: string;
  userId: string;
}

async function entriesOf(email: string): Promise<DumpEntry[]> {
  const dump = (await backend.dump()) as {
    users: Array<{ id: string; email: string }>;
    timeEntries: DumpEntry[];
  };
  const user = dump.users.find((u) => u.email === email);
  return dump.timeEntries.filter((e) => e.userId === user?.id);
}

describe('the window in Chromium against the reference backend', () => {
  it('password sign-in shows the 401 message, then signs in and loads the projects', async () => {
    const page = await openApp();
    await eventually(() => page.getByText('Pendula Desktop').isVisible()).toBe(true);
    const expected = await wrongPasswordReply();
    expect(expected.status).toBe(401);

    await passwordSignIn(page, 'not-the-password');
    // The dialog's own alert: the window has others (the snapshot's, the start's).
    await eventually(() => page.getByRole('dialog').getByRole('alert').textContent()).toBe(
      expected.message || `Login failed (${expected.status})`,
    );
    expect(await page.evaluate(() => localStorage.getItem('auth_token'))).toBeNull();

    await passwordSignIn(page);
    await eventually(() => page.getByText('Pendula Desktop').count()).toBe(0);
    const stored = await page.evaluate(() => ({
      token: localStorage.getItem('auth_token'),
      user: JSON.parse(localStorage.getItem('auth_user') ?? 'null') as { email?: string } | null,
      org: JSON.parse(localStorage.getItem('auth_org') ?? 'null') as { id?: string } | null,
    }));
    expect(stored.token).toBeTruthy();
    expect(stored.user?.email).toBe(backend.account.email);
    expect(stored.org?.id).toBe(backend.account.organizationId);
    // restoreSession ran: the first project of the seed is selected, the timer is ready.
    await eventually(() => page.getByText('Ready to Track').isVisible()).toBe(true);
    await eventually(() => page.getByText('Website Redesign', { exact: true }).first().isVisible()).toBe(
      true,
    );
    await eventually(() => page.getByText('Landing page', { exact: true }).first().isVisible()).toBe(true);
  });

  it('a failed callback shows its error, and "Back to sign in" returns to the window; the theme sticks', async () => {
    const page = await openApp(
      '/auth/callback#error=access_denied&error_description=You+cancelled+the+sign-in',
    );
    await eventually(() => page.getByText('You cancelled the sign-in').isVisible()).toBe(true);
    expect(await page.getByText('Finishing Google sign-in\u2026').count()).toBe(0);
    await page.getByRole('button', { name: 'Back to sign in' }).click();
    await eventually(() => page.getByText('Pendula Desktop').isVisible()).toBe(true);
    expect(new URL(page.url()).pathname).toBe('/');

    const rootClass = () => page.evaluate(() => document.documentElement.className);
    expect(await rootClass()).toBe('dark');
    await passwordSignIn(page);
    await page.getByRole('button', { name: 'Not now' }).click();
    await page.getByRole('button', { name: 'Switch to Light Theme' }).click();
    expect(await rootClass()).toBe('light');
    await page.reload();
    await eventually(() => page.getByRole('button', { name: 'Switch to Dark Theme' }).isVisible()).toBe(true);
    expect(await rootClass()).toBe('light');
    expect(await page.evaluate(() => localStorage.getItem('desktop_theme'))).toBe('light');
  });

  it('a start that waits for consent begins once the terms are accepted', async () => {
    const page = await openApp();
    await passwordSignIn(page);
    // The seeded user has not accepted the terms: the dialog opens by itself after sign-in.
    const consent = page.getByRole('dialog', { name: 'Accept Terms & Privacy Policy' });
    await eventually(() => consent.isVisible()).toBe(true);
    await page.getByRole('button', { name: 'Not now' }).click();
    await eventually(() => consent.count()).toBe(0);

    await page.getByTestId('timer-toggle').click();
    await eventually(() => consent.isVisible()).toBe(true);
    expect((await entriesOf(backend.account.email)).filter((e) => e.isRunning)).toHaveLength(0);

    const agree = page.getByRole('button', { name: 'Agree and continue' });
    await page.getByRole('checkbox').first().check();
    expect(await agree.isDisabled()).toBe(true);
    await page.getByRole('checkbox').nth(1).check();
    await agree.click();

    await eventually(() => page.getByText('Active Work Session').isVisible()).toBe(true);
    expect(await consent.count()).toBe(0);
    const running = (await entriesOf(backend.account.email)).filter((e) => e.isRunning);
    expect(running).toHaveLength(1);
    expect(running[0]).toMatchObject({ projectId: 'prj_website', taskId: 'tsk_landing' });
    const dump = (await backend.dump()) as { users: Array<{ email: string; termsVersion?: string }> };
    expect(dump.users.find((u) => u.email === backend.account.email)?.termsVersion).toBe('2026.8');
    const user = await page.evaluate(() => JSON.parse(localStorage.getItem('auth_user') ?? '{}'));
    expect(user).toMatchObject({ termsVersion: '2026.8', needsLegalAcceptance: false });

    await page.getByTestId('timer-toggle').click();
    await eventually(() => page.getByText('Ready to Track').isVisible()).toBe(true);
    await eventually(
      async () => (await entriesOf(backend.account.email)).filter((e) => e.isRunning).length,
    ).toBe(0);
  });

  it('a session started with the backend down and stopped after it is back becomes one manual entry', async () => {
    const signedIn = await acceptTermsDirectly();
    const before = (await entriesOf(backend.account.email)).length;
    const page = await openApp('/', async (p) => {
      await p.clock.install();
      await p.addInitScript((auth) => {
        if (sessionStorage.getItem('seeded')) return;
        sessionStorage.setItem('seeded', '1');
        localStorage.setItem('auth_token', auth.token);
        localStorage.setItem('auth_user', JSON.stringify(auth.user));
        localStorage.setItem('auth_org', JSON.stringify({ id: auth.orgId }));
      }, signedIn);
    });
    await eventually(() => page.getByText('Ready to Track').isVisible()).toBe(true);
    await eventually(() => page.getByText('Website Redesign', { exact: true }).first().isVisible()).toBe(
      true,
    );
    await page.getByPlaceholder('What deliverable are you working on?').fill('Offline hero section');
    // From here the page's clock moves only when the test moves it.
    const pageNow = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(pageNow + 1_000);

    await backend.addFault({ count: 100_000, action: 'close' });
    await page.getByTestId('timer-toggle').click();
    await eventually(() => page.getByText('Active Work Session').isVisible()).toBe(true);
    // The lid closes for 95 s: the loop fires once and the clock follows the wall clock.
    await page.clock.fastForward(95_000);
    await eventually(() => page.getByText('00:01:35').isVisible()).toBe(true);

    await backend.clearFaults();
    await page.getByTestId('timer-toggle').click();
    await eventually(() => page.getByText('Ready to Track').isVisible()).toBe(true);

    await eventually(async () => (await entriesOf(backend.account.email)).length).toBe(before + 1);
    const added = (await entriesOf(backend.account.email)).slice(before);
    expect(added).toHaveLength(1);
    expect(added[0]).toMatchObject({
      source: 'manual',
      isRunning: false,
      durationSeconds: 95,
      projectId: 'prj_website',
      taskId: 'tsk_landing',
      notes: 'Offline hero section',
    });
    await eventually(() =>
      page.evaluate(() => JSON.parse(localStorage.getItem('crewloom_offline_sessions') ?? '[]').length),
    ).toBe(0);
    // The local entry is in the day's list.
    await eventually(() => page.getByText('Offline hero section').first().isVisible()).toBe(true);
  });

  it('a browser callback address completes the sign-in, including the legal step of a new workspace', async () => {
    const email = 'new.person@example.com';
    const token = await backend.devToken(email);
    const page = await openApp(`/auth/callback#access_token=${encodeURIComponent(token)}`);

    await eventually(() =>
      page.getByText('Accept the Terms to finish creating your workspace.').isVisible(),
    ).toBe(true);
    const create = page.getByRole('button', { name: 'Create workspace' });
    expect(await create.isDisabled()).toBe(true);
    await page.getByRole('checkbox').check();
    await create.click();

    // Back in the main window, signed in, with the terms recorded: no dialog in the way.
    await eventually(() => page.getByText('Ready to Track').isVisible()).toBe(true);
    expect(new URL(page.url()).pathname).toBe('/');
    expect(await page.getByText('Pendula Desktop').count()).toBe(0);
    expect(await page.getByRole('dialog', { name: 'Accept Terms & Privacy Policy' }).count()).toBe(0);
    const stored = await page.evaluate(() => ({
      token: localStorage.getItem('auth_token'),
      user: JSON.parse(localStorage.getItem('auth_user') ?? '{}') as Record<string, unknown>,
    }));
    expect(stored.token).toBeTruthy();
    expect(stored.user).toMatchObject({ email, termsVersion: '2026.8' });
    const dump = (await backend.dump()) as { users: Array<{ email: string; termsVersion?: string }> };
    expect(dump.users.find((u) => u.email === email)?.termsVersion).toBe('2026.8');

    // A reload does not spend the link again: the address was replaced.
    await page.reload();
    await eventually(() => page.getByText('Ready to Track').isVisible()).toBe(true);
    expect(await page.getByText('Finishing Google sign-in\u2026').count()).toBe(0);
  });
});
