// The record of work, exactly once: the whole window in Chromium against the reference backend,
// driven as a user drives it (the sign-in dialog, the start/stop button, reloads, a network that
// goes away, a backend that fails), judged by what the backend stored (its dump), what the page
// keeps in its local storage and what the header shows. The page runs without the shell, so
// the native bridge's browser fallback stands in for the core: it samples the frontmost app
// every 5 s and draws the screenshots.
//
// Every test gets a fresh backend; the page's API base is fixed when the UI server starts, so
// it points at a pass-through proxy that is turned to each test's backend.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import {
  closedPortUrl,
  launchChromium,
  startBackend,
  startRecordingProxy,
  startUiServer,
  type BackendHandle,
  type BrowserHandle,
  type RecordingProxy,
  type UiServerHandle,
} from '../test-support';

// The dev server compiles modules on first request and the machine may be busy: polls wait
// generously, and every one fails with the state it last saw.
const eventually = <T>(probe: () => Promise<T> | T, message: string, timeout = 30_000) =>
  expect.poll(probe, { timeout, interval: 100, message });

const APP_PAGE_PATH = '/ui/app/app-page.test.html';
const KEYS = {
  sessions: 'crewloom_offline_sessions',
  activities: 'crewloom_offline_activities',
  screenshots: 'crewloom_offline_screenshots',
  stops: 'crewloom_offline_stops',
  idMap: 'crewloom_offline_id_map',
  openSession: 'crewloom_offline_open_session',
} as const;
/** Each test drives a whole session or two through real time; some wait on 15-30 s timers. */
const TEST_TIMEOUT = 150_000;
const EXPIRED_NOTICE = 'Your session has expired. Sign in again.';
/** The backend is up but answers nothing, while the machine's network stays online. */
const UNREACHABLE = { count: 100_000, action: 'close' } as const;

let ui: UiServerHandle;
let chromium: BrowserHandle;
let proxy: RecordingProxy;
let backend: BackendHandle;
let contexts: BrowserContext[] = [];

beforeAll(async () => {
  proxy = await startRecordingProxy(await closedPortUrl());
  ui = await startUiServer({ PENDULA_API_BASE: proxy.baseUrl });
  chromium = await launchChromium();
});

afterAll(async () => {
  await chromium?.close();
  await ui?.close();
  await proxy?.close();
});

beforeEach(async () => {
  backend = await startBackend();
  proxy.retarget(backend.baseUrl);
  proxy.requests.length = 0;
  // The seeded user has accepted the terms (on another device): no consent dialog in the way.
  const { reply } = await backend.acceptTerms();
  expect(reply.ok, 'accepting the terms for the seeded user').toBe(true);
});

afterEach(async () => {
  for (const context of contexts) await context.close().catch(() => undefined);
  contexts = [];
  await backend?.stop();
});

// ---------------------------------------------------------------------------------------------
// The window.

interface Window {
  page: Page;
  context: BrowserContext;
  /** Every console line the page printed, in order. */
  console: string[];
}

async function openWindow(prepare?: (page: Page) => Promise<void>): Promise<Window> {
  const context = await chromium.newContext();
  contexts.push(context);
  const page = await context.newPage();
  const lines: string[] = [];
  page.on('console', (message) => lines.push(message.text()));
  await page.route(
    (url) => url.origin === ui.origin && (url.pathname === '/' || url.pathname.startsWith('/auth/callback')),
    // Continued, not fulfilled: the page must come from the loopback address like the backend
    // does, or Chromium's local-network checks block the page's requests to it.
    (route) => route.continue({ url: ui.origin + APP_PAGE_PATH }),
  );
  if (prepare) await prepare(page);
  await page.goto(ui.origin + '/');
  return { page, context, console: lines };
}

const signInDialog = (page: Page) => page.getByRole('button', { name: 'Sign In as Owner' });

/** Done once the restore has chosen the first project: only then is the window ready to start. */
async function signIn(page: Page): Promise<void> {
  await eventually(() => signInDialog(page).isVisible(), 'the sign-in dialog is shown').toBe(true);
  await page.getByLabel('Email Address').fill(backend.account.email);
  await page.getByLabel('Password').fill(backend.account.password);
  await signInDialog(page).click();
  await eventually(() => signInDialog(page).count(), 'the sign-in dialog closes').toBe(0);
  await eventually(
    () => page.getByText('Website Redesign', { exact: true }).first().isVisible(),
    'the first project is chosen',
  ).toBe(true);
}

async function ready(page: Page): Promise<void> {
  await eventually(() => page.getByText('Ready to Track').isVisible(), 'the window is ready to track').toBe(
    true,
  );
}

async function tracking(page: Page): Promise<void> {
  await eventually(
    () => page.getByText('Active Work Session').isVisible(),
    'the window shows a running session',
  ).toBe(true);
}

async function startSession(page: Page): Promise<void> {
  await ready(page);
  await page.getByTestId('timer-toggle').click();
  await tracking(page);
}

async function stopSession(page: Page): Promise<void> {
  await tracking(page);
  await page.getByTestId('timer-toggle').click();
  await ready(page);
}

async function shownSeconds(page: Page): Promise<number> {
  const text = (await page.getByTestId('elapsed').textContent()) ?? '';
  const match = /(\d+):(\d+):(\d+)/.exec(text);
  return match ? Number(match[1]) * 3600 + Number(match[2]) * 60 + Number(match[3]) : -1;
}

async function stored<T = Record<string, unknown>>(page: Page, key: string): Promise<T[]> {
  return page.evaluate((k) => {
    const parsed: unknown = JSON.parse(localStorage.getItem(k) ?? '[]');
    return Array.isArray(parsed) ? parsed : [];
  }, key) as Promise<T[]>;
}

async function storedValue<T = unknown>(page: Page, key: string): Promise<T | null> {
  return page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? 'null'), key) as Promise<T | null>;
}

async function queuedCount(
  page: Page,
  keys: string[] = [KEYS.sessions, KEYS.activities, KEYS.screenshots, KEYS.stops],
): Promise<number> {
  let n = 0;
  for (const key of keys) {
    n += (await stored(page, key)).length;
  }
  return n;
}

async function badge(page: Page): Promise<{ text: string; className: string } | null> {
  const node = page.getByTestId('connectivity-badge');
  if ((await node.count()) === 0) return null;
  return {
    text: ((await node.textContent()) ?? '').trim(),
    className: (await node.getAttribute('class')) ?? '',
  };
}

// ---------------------------------------------------------------------------------------------
// The backend.

interface Entry {
  id: string;
  projectId: string | null;
  taskId: string | null;
  notes: string;
  isBillable: boolean;
  isRunning: boolean;
  startTime: string;
  endTime: string | null;
  durationSeconds: number;
  source: 'timer' | 'manual';
}
interface Row {
  id: string;
  timeEntryId: string;
}
interface Dump {
  timeEntries: Entry[];
  activities: Row[];
  screenshots: Row[];
}

async function dump(): Promise<Dump> {
  return (await backend.dump()) as unknown as Dump;
}

const entries = async () => (await dump()).timeEntries;
const activitiesOf = async (entryId: string) =>
  (await dump()).activities.filter((a) => a.timeEntryId === entryId);
const screenshotsOf = async (entryId: string) =>
  (await dump()).screenshots.filter((s) => s.timeEntryId === entryId);

/** Lines of the backend's request log (`<time> <METHOD> <path> <status> [fault=…]`) that match. */
function logged(pattern: RegExp): string[] {
  return backend.log
    .join('\n')
    .split('\n')
    .filter((line) => pattern.test(line));
}

interface Sent {
  method: string;
  body: Record<string, unknown>;
  key: string | undefined;
  /** The backend's reply status; undefined while it has not answered or when it never did. */
  status: number | undefined;
}

/** The requests the page sent (through the proxy) to a path, preflights left out. */
function sentTo(path: string, method = 'POST'): Sent[] {
  return proxy
    .sent()
    .filter((r) => r.method === method && r.path.split('?')[0]!.endsWith(path))
    .map((r) => {
      let body: Record<string, unknown> = {};
      try {
        body = r.body ? (JSON.parse(r.body) as Record<string, unknown>) : {};
      } catch {
        // not JSON: left empty
      }
      return {
        method: r.method,
        body,
        key: r.headers['idempotency-key'] as string | undefined,
        status: r.status,
      };
    });
}

/** Moves the backend's clock on (its tokens run out after 30 days). */
async function advanceBackendClock(ms: number): Promise<void> {
  const reply = await fetch(`${backend.origin}/__admin/clock`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${backend.adminToken}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ advanceMs: ms }),
  });
  expect(reply.ok, 'moving the backend clock').toBe(true);
}

/** The machine loses its network (Chromium's own offline mode: every request fails at once). */
async function networkDown(window: Window): Promise<void> {
  await window.context.setOffline(true);
  await eventually(() => window.page.evaluate(() => navigator.onLine), 'the page sees the network go').toBe(
    false,
  );
}

/** The network comes back; the page hears the browser's "online" event. */
async function networkUp(window: Window): Promise<void> {
  await window.context.setOffline(false);
  await eventually(
    () => window.page.evaluate(() => navigator.onLine),
    'the page sees the network return',
  ).toBe(true);
}

/** The network drops out for a moment and comes back: what the page does on reconnecting. */
async function reconnect(window: Window): Promise<void> {
  await networkDown(window);
  await networkUp(window);
}

/**
 * Waits until the queue is empty, reconnecting the network now and then while something waits:
 * a reconnect sends at once, where the periodic check may be backing off after failures.
 */
async function deliveredAfterReconnects(window: Window, keys?: string[]): Promise<void> {
  let last = 0;
  const waiting = () => queuedCount(window.page, keys);
  await eventually(
    async () => {
      if ((await waiting()) > 0 && Date.now() - last > 2000) {
        await reconnect(window);
        last = Date.now();
      }
      return waiting();
    },
    'everything is delivered in the end',
    45_000,
  ).toBe(0);
}

const isTemp = (id: unknown) => typeof id === 'string' && id.startsWith('offline_session_');

// ---------------------------------------------------------------------------------------------

describe('a session started without the backend', () => {
  it(
    'keeps the samples and screenshots made after the backend returns, and they land on its entry',
    async () => {
      const { page } = await openWindow();
      await signIn(page);
      await page.getByPlaceholder('What deliverable are you working on?').fill('Started offline');
      await backend.addFault(UNREACHABLE);
      await startSession(page);
      // The session's first screenshot is taken while the backend is away.
      await eventually(
        async () => (await stored(page, KEYS.screenshots)).length,
        'the first screenshot waits',
      ).toBe(1);

      await backend.clearFaults();
      const made = async (path: string, key: string) =>
        sentTo(path).length + (await stored(page, key)).length;
      const samplesBefore = await made('/activities', KEYS.activities);
      const shotsBefore = await made('/screenshots', KEYS.screenshots);
      // With the backend back, the running session makes a sample and the user takes a snapshot.
      await eventually(
        () => made('/activities', KEYS.activities),
        'a sample made with the backend back',
      ).toBeGreaterThan(samplesBefore);
      await page.getByRole('button', { name: 'Snapshot' }).click();
      await eventually(
        () => made('/screenshots', KEYS.screenshots),
        'the snapshot is recorded',
      ).toBeGreaterThan(shotsBefore);
      await stopSession(page);

      await eventually(() => queuedCount(page), 'the queue empties once the session is sent').toBe(0);
      const all = await entries();
      expect(all).toHaveLength(1);
      const entry = all[0]!;
      expect(entry).toMatchObject({ source: 'manual', isRunning: false, notes: 'Started offline' });
      // Nothing went out under the session's temporary id (the backend knows no such entry).
      const underTempId = [...sentTo('/activities'), ...sentTo('/screenshots')].filter((r) =>
        isTemp(r.body.timeEntryId),
      );
      expect(underTempId, 'records sent under the temporary id').toEqual([]);
      expect(logged(/ 404( |$)/), 'requests the backend answered with 404').toEqual([]);
      const d = await dump();
      expect(d.activities.length).toBeGreaterThanOrEqual(samplesBefore + 1);
      expect(d.screenshots.length).toBeGreaterThanOrEqual(2);
      expect(d.activities.every((a) => a.timeEntryId === entry.id)).toBe(true);
      expect(d.screenshots.every((a) => a.timeEntryId === entry.id)).toBe(true);
    },
    TEST_TIMEOUT,
  );

  it(
    'is not lost by a reload: the next page closes it when it was last seen and sends it',
    async () => {
      const { page } = await openWindow();
      await signIn(page);
      await page.getByPlaceholder('What deliverable are you working on?').fill('Before the reload');
      await backend.addFault(UNREACHABLE);
      await startSession(page);
      await eventually(() => shownSeconds(page), 'the session runs for a while').toBeGreaterThanOrEqual(7);
      const startedAt = Date.now() - (await shownSeconds(page)) * 1000;
      await backend.clearFaults();

      await page.reload();
      const reloadedAt = Date.now();
      await ready(page);
      // The next page sends it on its own (its periodic check runs every 15 s).
      await eventually(
        async () => (await entries()).length,
        'the reloaded session reaches the backend',
        45_000,
      ).toBe(1);
      await eventually(() => queuedCount(page), 'nothing left in the queue').toBe(0);
      expect(await storedValue(page, KEYS.openSession)).toBeNull();
      const [entry] = await entries();
      expect(entry).toMatchObject({
        source: 'manual',
        isRunning: false,
        projectId: 'prj_website',
        taskId: 'tsk_landing',
        notes: 'Before the reload',
      });
      // Closed at its last-seen time, written down every 5 s: not at the start, not after the reload.
      expect(entry!.durationSeconds).toBeGreaterThanOrEqual(5);
      expect(entry!.durationSeconds).toBeLessThanOrEqual(Math.ceil((reloadedAt - startedAt) / 1000) + 1);
      expect(await page.getByText('Active Work Session').count()).toBe(0);
    },
    TEST_TIMEOUT,
  );

  it(
    'signing out ends it first: it is kept as worked time and sent after the next sign-in, beside another device\u2019s entry',
    async () => {
      const window = await openWindow();
      const { page } = window;
      await signIn(page);
      await page.getByPlaceholder('What deliverable are you working on?').fill('Kept across sign-in');
      await backend.addFault(UNREACHABLE);
      await startSession(page);
      await eventually(() => shownSeconds(page), 'the offline session runs').toBeGreaterThanOrEqual(3);
      // Meanwhile an entry runs on the backend that this window did not start (another device).
      await backend.clearFaults();
      const other = await backend.signIn();
      const started = await fetch(`${backend.baseUrl}/time/start`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${other.token}` },
        body: JSON.stringify({ projectId: 'prj_legal', notes: 'elsewhere' }),
      });
      expect(started.ok).toBe(true);
      const elsewhere = ((await started.json()) as { data: { id: string } }).data.id;
      await backend.addFault(UNREACHABLE);

      await page.getByRole('button', { name: 'Open Preferences' }).click();
      await page.getByRole('button', { name: 'Log Out / Switch User' }).click();
      await eventually(() => signInDialog(page).isVisible(), 'the sign-in dialog is shown').toBe(true);
      // The session ended with the sign-out: it is queued whole, not left running.
      expect(await storedValue(page, KEYS.openSession)).toBeNull();
      await eventually(
        async () => (await stored<{ notes: string }>(page, KEYS.sessions)).map((q) => q.notes),
        'the session is queued at the sign-out',
      ).toEqual(['Kept across sign-in']);

      await backend.clearFaults();
      await signIn(page);
      await eventually(
        async () => (await entries()).filter((e) => e.source === 'manual').length,
        'the session reaches the backend after the sign-in',
      ).toBe(1);
      const all = await entries();
      expect(all.find((e) => e.source === 'manual')).toMatchObject({
        notes: 'Kept across sign-in',
        projectId: 'prj_website',
        isRunning: false,
      });
      // The other device's entry is not this window's to stop.
      expect(all.find((e) => e.id === elsewhere)).toMatchObject({ isRunning: true, notes: 'elsewhere' });
    },
    TEST_TIMEOUT,
  );
});

describe('a stop that does not reach the backend', () => {
  it(
    'is kept with the moment the user stopped, sent again, and its entry is never resumed',
    async () => {
      const { page } = await openWindow();
      await signIn(page);
      await startSession(page);
      const [running] = await entries();
      expect(running).toMatchObject({ isRunning: true, source: 'timer' });

      // The first stop meets an HTTP error; after that the backend cannot be reached for stops.
      await backend.addFault({ count: 1, path: '/time/stop', action: 'status', status: 503 });
      await backend.addFault({ count: 100_000, path: '/time/stop', action: 'close' });
      const clickedAt = Date.now();
      await stopSession(page);
      const stoppedBy = Date.now();
      await eventually(async () => (await stored(page, KEYS.stops)).length, 'the stop is kept').toBe(1);
      const [pending] = await stored<{
        timeEntryId: string;
        endTime: string;
        isBillable: boolean;
        idempotencyKey: string;
      }>(page, KEYS.stops);
      expect(pending).toMatchObject({ timeEntryId: running!.id, isBillable: true });
      const endMs = Date.parse(pending!.endTime);
      expect(endMs).toBeGreaterThanOrEqual(clickedAt - 1000);
      expect(endMs).toBeLessThanOrEqual(stoppedBy + 1000);
      expect((await entries())[0]?.isRunning, 'the entry still runs on the backend').toBe(true);

      // The next launch, stops still not getting through: the stop is sent again, nothing resumes.
      const tries = sentTo('/time/stop').length;
      await page.reload();
      await eventually(
        () => sentTo('/time/stop').length,
        'the next page sends the kept stop',
      ).toBeGreaterThan(tries);
      await ready(page);
      expect(await page.getByText('Active Work Session').count()).toBe(0);
      expect(await stored(page, KEYS.stops)).toHaveLength(1);

      // Once the backend takes stops again, the next launch delivers it.
      await backend.clearFaults();
      await page.reload();
      await eventually(async () => (await entries())[0]?.isRunning, 'the entry stops on the backend').toBe(
        false,
      );
      await eventually(async () => (await stored(page, KEYS.stops)).length, 'the kept stop is gone').toBe(0);
      await ready(page);
      const stops = sentTo('/time/stop');
      expect(stops.at(-1)).toMatchObject({
        status: 200,
        body: { timeEntryId: running!.id, endTime: pending!.endTime, isBillable: true },
      });
      // One stop, one key, however often it was sent.
      expect(new Set(stops.map((s) => s.key))).toEqual(new Set([pending!.idempotencyKey]));
      expect((await entries()).filter((e) => e.isRunning)).toEqual([]);
    },
    TEST_TIMEOUT,
  );
});

describe('sends that end badly', () => {
  it(
    'a page that ends in the middle of a flush does not send what was already delivered again',
    async () => {
      const window = await openWindow();
      const { page } = window;
      await signIn(page);
      await networkDown(window);
      const notes = page.getByPlaceholder('What deliverable are you working on?');
      for (const name of ['First offline session', 'Second offline session']) {
        await notes.fill(name);
        await startSession(page);
        await eventually(() => shownSeconds(page), 'the session runs').toBeGreaterThanOrEqual(2);
        await stopSession(page);
      }
      expect(await stored(page, KEYS.sessions)).toHaveLength(2);

      // The first session is taken at once; the backend sits on the second for a while.
      await backend.addFault({ count: 1, path: '/time/manual', action: 'delay', delayMs: 0 });
      await backend.addFault({ count: 1, path: '/time/manual', action: 'delay', delayMs: 12_000 });
      await networkUp(window);
      await eventually(async () => (await entries()).length, 'the first session is stored').toBe(1);
      await eventually(() => sentTo('/time/manual').length, 'the second session is on its way').toBe(2);

      await page.reload();
      await ready(page);
      await reconnect(window);
      await eventually(() => queuedCount(page), 'the queue empties').toBe(0);
      // Every request for a session has been answered (the held one included) before counting.
      await eventually(
        () => sentTo('/time/manual').filter((r) => r.status !== 200).length,
        'the backend answered every send',
      ).toBe(0);
      const byNotes = (await entries()).map((e) => e.notes).sort();
      expect(byNotes).toEqual(['First offline session', 'Second offline session']);
    },
    TEST_TIMEOUT,
  );

  it(
    'a request that never answers gives up at its deadline, so the queue is not stuck behind it',
    async () => {
      const window = await openWindow((p) => p.clock.install());
      const { page } = window;
      await signIn(page);
      await networkDown(window);
      await startSession(page);
      await eventually(() => shownSeconds(page), 'the session runs').toBeGreaterThanOrEqual(2);
      await stopSession(page);
      expect(await stored(page, KEYS.sessions)).toHaveLength(1);

      await backend.addFault({ count: 1, path: '/time/manual', action: 'delay', delayMs: 30_000 });
      await networkUp(window);
      await eventually(() => sentTo('/time/manual').length, 'the session is sent').toBe(1);
      // The page's clock passes the 15 s deadline; the backend (on real time) still holds the request.
      await page.clock.fastForward(16_000);
      // The flush has given up on it: the next reconnect sends the session again at once.
      await eventually(
        async () => {
          await reconnect(window);
          return sentTo('/time/manual').length;
        },
        'a later flush sends the session while the first request still hangs',
        12_000,
      ).toBeGreaterThanOrEqual(2);
      expect(sentTo('/time/manual')[0]!.status, 'the first request is still unanswered').toBeUndefined();

      // The held request is served after all: with the same key, the session is stored once.
      await eventually(
        () => sentTo('/time/manual').filter((r) => r.status !== 200).length,
        'the held request is served',
        45_000,
      ).toBe(0);
      await eventually(() => queuedCount(page), 'the queue empties').toBe(0);
      expect(await entries()).toHaveLength(1);
      expect(new Set(sentTo('/time/manual').map((r) => r.key)).size).toBe(1);
    },
    TEST_TIMEOUT,
  );

  it(
    'a refused sign-in keeps the samples, asks for sign-in, and sends them once the user signs in again',
    async () => {
      const { page } = await openWindow();
      await signIn(page);
      await startSession(page);
      const [entry] = await entries();

      // The token runs out while the session runs.
      await advanceBackendClock(31 * 24 * 3600 * 1000);
      await eventually(() => page.getByText(EXPIRED_NOTICE).isVisible(), 'the window says why').toBe(true);
      // Said beside the running session, not in a dialog over its Stop button.
      expect(await signInDialog(page).count(), 'no sign-in dialog covers the session').toBe(0);
      await page.getByTestId('timer-toggle').click({ trial: true, timeout: 5_000 });
      await eventually(
        async () => (await stored(page, KEYS.activities)).length,
        'the refused sample is kept',
      ).toBeGreaterThan(0);
      // The next launch asks for sign-in too, instead of a window without projects.
      await page.reload();
      await eventually(
        () => page.getByText(EXPIRED_NOTICE).isVisible(),
        'the next page asks for sign-in',
      ).toBe(true);
      const kept = await stored<{ timeEntryId: string; idempotencyKey: string }>(page, KEYS.activities);
      expect(kept.length).toBeGreaterThan(0);
      expect(kept.every((b) => b.timeEntryId === entry!.id)).toBe(true);

      await signIn(page);
      await tracking(page);
      await eventually(
        () =>
          kept.filter((b) =>
            sentTo('/activities').some((r) => r.key === b.idempotencyKey && r.status === 200),
          ).length,
        'every kept sample is delivered after the sign-in',
      ).toBe(kept.length);
      await stopSession(page);
      await eventually(async () => (await entries())[0]?.isRunning, 'the session stops').toBe(false);
      expect((await activitiesOf(entry!.id)).length).toBeGreaterThanOrEqual(kept.length);
    },
    TEST_TIMEOUT,
  );

  it(
    'a record the backend refuses for good (4xx) is dropped with a line and does not hold the others',
    async () => {
      const { page, console: lines } = await openWindow();
      await signIn(page);
      await startSession(page);
      const [entry] = await entries();
      await backend.addFault({ count: 1, path: '/activities', action: 'status', status: 422 });
      await eventually(
        () => lines.filter((l) => l.startsWith('[Offline Sync]') && /refused/.test(l)).length,
        'a line says what was dropped',
      ).toBe(1);
      await eventually(
        () => sentTo('/activities').filter((r) => r.status === 200).length,
        'the next sample is delivered',
      ).toBeGreaterThan(0);
      const refused = sentTo('/activities').filter((r) => r.status === 422);
      expect(refused).toHaveLength(1);
      // Never sent again, and not waiting in the queue (a sample being sent right now is stored
      // while it is under way; the refused one is not).
      const refusedKey = refused[0]!.key;
      expect(refusedKey).toBeTruthy();
      expect(sentTo('/activities').filter((r) => r.key === refusedKey)).toHaveLength(1);
      expect((await stored(page, KEYS.activities)).filter((r) => r.idempotencyKey === refusedKey)).toEqual(
        [],
      );
      await stopSession(page);
      await eventually(() => queuedCount(page), 'the queue is empty').toBe(0);
      expect((await activitiesOf(entry!.id)).length).toBe(
        sentTo('/activities').filter((r) => r.status === 200).length,
      );
    },
    TEST_TIMEOUT,
  );

  it(
    'an outage answered with 500/503 JSON keeps the queue instead of wiping it',
    async () => {
      const window = await openWindow();
      const { page } = window;
      await signIn(page);
      await startSession(page);
      const [entry] = await entries();
      await networkDown(window);
      await eventually(
        async () => (await stored(page, KEYS.activities)).length,
        'samples wait offline',
      ).toBeGreaterThan(0);
      await page.getByRole('button', { name: 'Snapshot' }).click();
      await eventually(
        async () => (await stored(page, KEYS.screenshots)).length,
        'the snapshot waits',
      ).toBeGreaterThan(0);

      // The network is back, the backend is not: every record meets a JSON 503 or 500.
      await backend.addFault({ count: 100_000, path: '/activities', action: 'status', status: 503 });
      await backend.addFault({ count: 100_000, path: '/screenshots', action: 'status', status: 500 });
      type Waiting = { timeEntryId: string; queuedAt: number; idempotencyKey?: string };
      const waitingActivities = await stored<Waiting>(page, KEYS.activities);
      const waitingShots = await stored<Waiting>(page, KEYS.screenshots);
      const missing = async (waiting: Waiting[], key: string) => {
        const now = await stored<Waiting>(page, key);
        return waiting.filter(
          (w) => !now.some((n) => n.queuedAt === w.queuedAt && n.timeEntryId === w.timeEntryId),
        );
      };
      await networkUp(window);
      // The flush sends the samples, then the screenshots: once a screenshot met the outage, every
      // sample has had its answer.
      await eventually(
        () => sentTo('/screenshots').filter((r) => r.status === 500).length,
        'the flush reaches the screenshots',
      ).toBeGreaterThan(0);
      expect(await missing(waitingActivities, KEYS.activities), 'samples lost to the outage').toEqual([]);
      await eventually(
        () => sentTo('/screenshots').filter((r) => r.status === 500).length,
        'every waiting screenshot meets the outage',
      ).toBeGreaterThanOrEqual(waitingShots.length);
      expect(await missing(waitingShots, KEYS.screenshots), 'screenshots lost to the outage').toEqual([]);

      await backend.clearFaults();
      await stopSession(page);
      // The failed flushes put the periodic check on back-off; reconnecting sends at once.
      await deliveredAfterReconnects(window);
      const delivered = (key: string | undefined) =>
        [...sentTo('/activities'), ...sentTo('/screenshots')].some((r) => r.key === key && r.status === 200);
      expect([...waitingActivities, ...waitingShots].filter((r) => !delivered(r.idempotencyKey))).toEqual([]);
      expect((await activitiesOf(entry!.id)).length).toBeGreaterThanOrEqual(waitingActivities.length);
      expect((await screenshotsOf(entry!.id)).length).toBeGreaterThanOrEqual(waitingShots.length);
    },
    TEST_TIMEOUT,
  );
});

describe('what a flush leaves behind', () => {
  it(
    'a batch whose send failed after its session went out is sent under the session\u2019s entry later',
    async () => {
      const window = await openWindow();
      const { page } = window;
      await signIn(page);
      await networkDown(window);
      await startSession(page);
      await eventually(
        async () => (await stored(page, KEYS.activities)).length,
        'a sample waits',
      ).toBeGreaterThan(0);
      await eventually(
        async () => (await stored(page, KEYS.screenshots)).length,
        'a screenshot waits',
      ).toBeGreaterThan(0);
      await stopSession(page);
      const [session] = await stored<{ tempId: string }>(page, KEYS.sessions);
      const samples = (await stored(page, KEYS.activities)).length;
      const shots = (await stored(page, KEYS.screenshots)).length;

      // The session goes out; its samples and screenshots cannot reach the backend this time.
      await backend.addFault({ count: 100_000, path: '/activities', action: 'close' });
      await backend.addFault({ count: 100_000, path: '/screenshots', action: 'close' });
      await networkUp(window);
      await eventually(async () => (await entries()).length, 'the session is stored').toBe(1);
      await eventually(() => sentTo('/activities').length, 'its samples are tried').toBeGreaterThan(0);
      const [entry] = await entries();
      expect(await stored(page, KEYS.sessions)).toEqual([]);
      expect(await stored(page, KEYS.activities)).toHaveLength(samples);
      expect(
        (await storedValue<Record<string, { id: string }>>(page, KEYS.idMap))?.[session!.tempId]?.id,
      ).toBe(entry!.id);

      await backend.clearFaults();
      await reconnect(window);
      await eventually(() => queuedCount(page), 'the rest goes out later').toBe(0);
      expect(await activitiesOf(entry!.id)).toHaveLength(samples);
      expect(await screenshotsOf(entry!.id)).toHaveLength(shots);
    },
    TEST_TIMEOUT,
  );

  it(
    'an unreadable entry in a stored list is skipped with a line; the rest is sent',
    async () => {
      const window = await openWindow();
      const { page, console: lines } = window;
      await signIn(page);
      await networkDown(window);
      await page.getByPlaceholder('What deliverable are you working on?').fill('Next to a damaged record');
      await startSession(page);
      await eventually(
        async () => (await stored(page, KEYS.activities)).length,
        'a sample waits',
      ).toBeGreaterThan(0);
      await stopSession(page);
      const samples = (await stored(page, KEYS.activities)).length;
      const shots = (await stored(page, KEYS.screenshots)).length;
      // The stored queue got damaged (an older version, a disk that lost a write).
      await page.evaluate(
        (keys) => {
          for (const key of keys) {
            const list = JSON.parse(localStorage.getItem(key) ?? '[]') as unknown[];
            localStorage.setItem(key, JSON.stringify([null, ...list]));
          }
        },
        [KEYS.sessions, KEYS.activities],
      );

      await networkUp(window);
      // Empty only once the unreadable entries are left out, and everything else was sent.
      await eventually(() => queuedCount(page), 'the queue empties').toBe(0);
      const all = await entries();
      expect(all).toHaveLength(1);
      expect(all[0]).toMatchObject({ source: 'manual', notes: 'Next to a damaged record' });
      expect(await activitiesOf(all[0]!.id)).toHaveLength(samples);
      expect(await screenshotsOf(all[0]!.id)).toHaveLength(shots);
      await eventually(
        () => lines.filter((l) => l.startsWith('[Offline Sync]') && /unreadable/.test(l)).length,
        'a line for each unreadable entry',
      ).toBe(2);
    },
    TEST_TIMEOUT,
  );
});

describe('replies lost after the backend stored the record', () => {
  it(
    'an offline session, its samples and its screenshot are each stored once',
    async () => {
      const window = await openWindow();
      const { page } = window;
      await signIn(page);
      await networkDown(window);
      await page.getByPlaceholder('What deliverable are you working on?').fill('Lost replies');
      await startSession(page);
      await eventually(
        async () => (await stored(page, KEYS.activities)).length,
        'a sample waits',
      ).toBeGreaterThan(0);
      await eventually(
        async () => (await stored(page, KEYS.screenshots)).length,
        'a screenshot waits',
      ).toBeGreaterThan(0);
      await stopSession(page);
      const samples = (await stored(page, KEYS.activities)).length;
      const shots = (await stored(page, KEYS.screenshots)).length;

      for (const path of ['/time/manual', '/activities', '/screenshots']) {
        await backend.addFault({ count: 1, path, action: 'drop_reply' });
      }
      await networkUp(window);
      // Each lost reply leaves its record queued; the page sends again whenever it reconnects.
      await deliveredAfterReconnects(window, [KEYS.sessions]);
      expect(await entries(), 'the session is stored once').toHaveLength(1);
      await deliveredAfterReconnects(window);
      expect(logged(/drop_reply/), 'the backend dropped three replies').toHaveLength(3);
      const all = await entries();
      expect(all).toHaveLength(1);
      expect(all[0]).toMatchObject({ source: 'manual', notes: 'Lost replies' });
      expect(await activitiesOf(all[0]!.id)).toHaveLength(samples);
      expect(await screenshotsOf(all[0]!.id)).toHaveLength(shots);
      expect(new Set(sentTo('/time/manual').map((r) => r.key)).size).toBe(1);
    },
    TEST_TIMEOUT,
  );

  it(
    'a start whose reply is lost gives the window the entry the backend started, not a second session',
    async () => {
      const { page } = await openWindow();
      await signIn(page);
      await backend.addFault({ count: 1, path: '/time/start', action: 'drop_reply' });
      await startSession(page);
      expect(await storedValue(page, KEYS.openSession), 'no offline session').toBeNull();
      await eventually(() => shownSeconds(page), 'the session runs').toBeGreaterThanOrEqual(2);
      await stopSession(page);
      await eventually(() => queuedCount(page), 'the queue is empty').toBe(0);
      await eventually(async () => (await entries()).filter((e) => e.isRunning).length, 'nothing runs').toBe(
        0,
      );
      const all = await entries();
      expect(all).toHaveLength(1);
      expect(all[0]).toMatchObject({ source: 'timer', isRunning: false });
    },
    TEST_TIMEOUT,
  );
});

describe('identifiers', () => {
  it(
    'numeric project and task ids go back to the backend as numbers',
    async () => {
      const window = await openWindow(async (p) => {
        // A backend whose projects and tasks have numeric ids: the list is rewritten on its way.
        let next = 7000;
        await p.route(
          (url) => url.pathname.endsWith('/api/v1/projects'),
          async (route) => {
            if (route.request().method() !== 'GET') return route.continue();
            const response = await route.fetch();
            const body = (await response.json()) as {
              data: Array<{ id: unknown; tasks: Array<{ id: unknown }> }>;
            };
            body.data.forEach((project, index) => {
              project.id = 42 + index;
              for (const task of project.tasks) task.id = next += 1;
            });
            await route.fulfill({ response, json: body });
          },
        );
      });
      const { page } = window;
      await signIn(page);
      await page.getByTestId('timer-toggle').click();
      await eventually(() => sentTo('/time/start').length, 'the start is sent').toBeGreaterThan(0);
      expect(sentTo('/time/start')[0]!.body).toMatchObject({ projectId: 42, taskId: 7001 });
      // The reference backend knows no such project: the start fails and says so.
      // An alert with words in it: the snapshot's own alert sits empty in the window.
      await eventually(
        () => page.getByRole('alert').filter({ hasText: /\S/ }).count(),
        'the failed start is shown',
      ).toBeGreaterThan(0);
      await ready(page);

      // Offline, the queued session keeps them as numbers too, and sends them so.
      await networkDown(window);
      await startSession(page);
      await stopSession(page);
      expect(await stored(page, KEYS.sessions)).toEqual([
        expect.objectContaining({ projectId: 42, taskId: 7001 }),
      ]);
      await networkUp(window);
      await eventually(() => sentTo('/time/manual').length, 'the session is sent').toBeGreaterThan(0);
      expect(sentTo('/time/manual')[0]!.body).toMatchObject({ projectId: 42, taskId: 7001 });
    },
    TEST_TIMEOUT,
  );
});

describe('the header tells whether the backend answers', () => {
  it(
    'with only the backend down the badge turns amber "Offline (n)" and clears once a send succeeds',
    async () => {
      const { page } = await openWindow();
      await signIn(page);
      await startSession(page);
      expect(await page.evaluate(() => navigator.onLine), 'the machine itself stays online').toBe(true);

      await backend.addFault(UNREACHABLE);
      // The next record (the first screenshot, a sample) cannot reach the backend and waits.
      await eventually(
        async () => (await badge(page))?.text,
        'the badge after a send that found no backend',
      ).toMatch(/^Offline \(\d+\)$/);
      const shown = await badge(page);
      expect(shown?.className).toContain('amber');
      expect(shown?.className).not.toContain('emerald');
      await eventually(
        async () => `${(await badge(page))?.text} / ${await queuedCount(page)}`,
        'the badge counts what waits in the queue',
      ).toMatch(/^Offline \((\d+)\) \/ \1$/);

      await backend.clearFaults();
      await stopSession(page);
      await eventually(() => queuedCount(page), 'the queue empties once the backend answers').toBe(0);
      await eventually(() => badge(page), 'no badge once everything is delivered').toBeNull();
      const [entry] = await entries();
      expect(entry).toMatchObject({ isRunning: false, source: 'timer' });
      expect(
        (await activitiesOf(entry!.id)).length + (await screenshotsOf(entry!.id)).length,
      ).toBeGreaterThan(0);
    },
    TEST_TIMEOUT,
  );
});
