import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  importIntoPage,
  launchChromium,
  startUiServer,
  typicalDesktopScreenshot,
  type BrowserHandle,
  type UiServerHandle,
} from '../test-support';

let ui: UiServerHandle;
let chrome: BrowserHandle;
let image: string;

beforeAll(async () => {
  ui = await startUiServer();
  chrome = await launchChromium();
  image = await typicalDesktopScreenshot(chrome.browser);
});
afterAll(async () => {
  await chrome?.close();
  await ui?.close();
});

describe("the queue in Chromium's local storage", () => {
  it('keeps the newest screenshots when the store fills up, and still takes a session', async () => {
    const context = await chrome.newContext();
    const page = await context.newPage();
    const lines: string[] = [];
    page.on('console', (m) => lines.push(`${m.type()}: ${m.text()}`));
    await page.goto(ui.blankPage);
    await importIntoPage(page, '/ui/offline/offline-sync.ts', 'offline');

    const outcome = await page.evaluate(async (dataUrl) => {
      type Sync = {
        queueScreenshot(s: unknown): void;
        queueSession(s: unknown): void;
        getQueuedScreenshots(): Array<{ queuedAt: number }>;
        getQueuedSessions(): unknown[];
      };
      const mod = (window as unknown as { __modules: { offline: { offlineSync: Sync } } }).__modules.offline;
      const shot = (n: number) => ({
        timeEntryId: 'te_1',
        imageBase64: dataUrl,
        activityScore: 80,
        mouseEvents: n,
        keyboardEvents: n,
        isBlurred: false,
        queuedAt: 1_000_000 + n,
      });
      // How many such records fit in one stored list at all?
      let capacity = 0;
      for (let n = 1; n <= 200; n++) {
        try {
          localStorage.setItem(
            'capacity_probe',
            JSON.stringify(Array.from({ length: n }, (_, i) => shot(i))),
          );
          capacity = n;
        } catch {
          break;
        }
      }
      localStorage.removeItem('capacity_probe');

      for (let n = 1; n <= 25; n++) mod.offlineSync.queueScreenshot(shot(n));
      const afterShots = mod.offlineSync.getQueuedScreenshots().map((s) => s.queuedAt - 1_000_000);
      mod.offlineSync.queueSession({
        tempId: 'offline_session_1767000000000_abcde',
        startTime: '2026-01-01T10:00:00.000Z',
        endTime: '2026-01-01T11:00:00.000Z',
        durationSeconds: 3600,
        notes: 'Work Session Completed',
        isBillable: true,
        queuedAt: 2_000_000,
        // a long note makes the session need room that only dropping a screenshot can give
        padding: 'x'.repeat(dataUrl.length),
      });
      return {
        capacity,
        imageChars: dataUrl.length,
        afterShots,
        afterSession: mod.offlineSync.getQueuedScreenshots().map((s) => s.queuedAt - 1_000_000),
        sessions: mod.offlineSync.getQueuedSessions().length,
      };
    }, image);
    await context.close();

    const kept = outcome.afterShots.length;
    console.log(
      `[measure] typical 1920x1080 q75 screenshot: ${outcome.imageChars} characters as a data URL; ` +
        `${outcome.capacity} fit in Chromium's local storage in one bare list, the queue kept ${kept}`,
    );
    expect(outcome.capacity).toBeGreaterThan(0);
    // the probe's records are a few characters shorter or longer than the queue's: at most one apart
    expect(Math.abs(kept - Math.min(outcome.capacity, 25))).toBeLessThanOrEqual(1);
    // the newest ones survive, in order
    expect(outcome.afterShots).toEqual(Array.from({ length: kept }, (_, i) => 25 - kept + 1 + i));
    const drops = lines.filter((l) =>
      l.includes('[Offline Sync] Store full: dropped the oldest queued screenshot'),
    );
    // one line per dropped screenshot: those pushed out by newer screenshots, then by the session
    expect(drops).toHaveLength(25 - kept + (kept - outcome.afterSession.length));
    expect(lines.some((l) => l.includes('Failed to buffer'))).toBe(false);
    // the session went in; room was made by dropping the oldest screenshots only if needed
    expect(outcome.sessions).toBe(1);
    expect(outcome.afterSession).toEqual(
      outcome.afterShots.slice(outcome.afterShots.length - outcome.afterSession.length),
    );
    expect(outcome.afterSession.at(-1)).toBe(25);
  });
});
