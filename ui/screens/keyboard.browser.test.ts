// A keyboard-only pass through the window in Chromium against the reference backend: sign in,
// start and stop a session, open and leave the preferences — never touching the mouse.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  launchChromium,
  startBackend,
  startUiServer,
  type BackendHandle,
  type BrowserHandle,
  type UiServerHandle,
} from '../test-support';

let backend: BackendHandle;
let ui: UiServerHandle;
let chromium: BrowserHandle;

// The program's page as the UI server serves it, with its build settings.
const APP_PAGE_PATH = '/ui/app/app-page.test.html';

beforeAll(async () => {
  backend = await startBackend();
  ui = await startUiServer({ PENDULA_API_BASE: backend.baseUrl });
  chromium = await launchChromium();
  // The consent step is its own flow; here the seeded user has already agreed.
  const { reply: accepted } = await backend.acceptTerms();
  expect(accepted.ok).toBe(true);
});

afterAll(async () => {
  await chromium?.close();
  await ui?.close();
  await backend?.stop();
});

/** How long a step may take on a busy machine before the poll fails, saying what it waited for. */
function waitFor(what: string) {
  return { timeout: 15_000, message: `waiting for ${what}` };
}

/** What has focus: a few facts about document.activeElement. */
function focused(page: Page) {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    const style = el ? getComputedStyle(el) : null;
    return {
      tag: el?.tagName.toLowerCase() ?? '',
      name: el?.getAttribute('name') ?? '',
      testId: el?.dataset.testid ?? '',
      label:
        el?.getAttribute('aria-label') ??
        ((el as HTMLInputElement | null)?.labels?.[0]?.textContent ?? el?.textContent ?? '').trim(),
      focusVisible: el?.matches(':focus-visible') ?? false,
      // Either an outline or a ring (a box shadow) marks the focused control.
      marked:
        style !== null &&
        ((style.outlineStyle !== 'none' && style.outlineWidth !== '0px') || style.boxShadow !== 'none'),
      inDialog: Boolean(el?.closest('[role="dialog"]')),
    };
  });
}

type Focus = Awaited<ReturnType<typeof focused>>;

/** Presses Tab until the focused element matches, at most `limit` times. */
async function tabTo(page: Page, match: (f: Focus) => boolean, limit = 40): Promise<Focus> {
  for (let i = 0; i < limit; i += 1) {
    await page.keyboard.press('Tab');
    const now = await focused(page);
    if (match(now)) return now;
  }
  throw new Error(`Tab never reached the wanted control; last: ${JSON.stringify(await focused(page))}`);
}

// Each animation frame, before it is painted: is the preferences dialog drawn, and where is focus.
// Focus that follows the dialog a frame late shows up here as a frame with focus behind the
// open dialog, or with the dialog gone and focus nowhere.
const WATCH_FRAMES = `
  window.__frames = [];
  const opener = document.querySelector('[aria-label="Open Preferences"]');
  const record = () => {
    const card = document.querySelector('[aria-labelledby="preferences-title"]');
    const active = document.activeElement;
    window.__frames.push({
      dialog: card !== null,
      inDialog: card !== null && card.contains(active),
      onOpener: active === opener,
    });
    requestAnimationFrame(record);
  };
  requestAnimationFrame(record);
`;

interface Frame {
  dialog: boolean;
  inDialog: boolean;
  onOpener: boolean;
}

function watchedFrames(page: Page): Promise<Frame[]> {
  return page.evaluate(() => (window as unknown as { __frames: Frame[] }).__frames);
}

async function runningEntries(): Promise<number> {
  const dump = (await backend.dump()) as { timeEntries: Array<{ isRunning: boolean }> };
  return dump.timeEntries.filter((e) => e.isRunning).length;
}

describe('the window by keyboard alone', () => {
  it('signs in, starts and stops a session, and visits the preferences', async () => {
    const context = await chromium.newContext();
    const page = await context.newPage();
    const preferences = page.getByRole('dialog', { name: 'Desktop Preferences' });
    await page.goto(ui.origin + APP_PAGE_PATH);
    await expect
      .poll(() => page.getByText('Pendula Desktop').isVisible(), waitFor('the sign-in dialog'))
      .toBe(true);

    await tabTo(page, (f) => f.name === 'email');
    await page.keyboard.type(backend.account.email);
    expect((await tabTo(page, (f) => f.name === 'password', 1)).tag).toBe('input');
    await page.keyboard.type(backend.account.password);
    await page.keyboard.press('Enter');
    await expect.poll(() => page.getByText('Pendula Desktop').count(), waitFor('the sign-in to end')).toBe(0);
    await expect
      .poll(() => page.getByText('Ready to Track').isVisible(), waitFor('the ready timer'))
      .toBe(true);

    const toggle = await tabTo(page, (f) => f.testId === 'timer-toggle');
    expect(toggle).toMatchObject({ label: 'Start tracking', focusVisible: true, marked: true });
    const before = await runningEntries();
    await page.keyboard.press('Enter');
    await expect
      .poll(() => page.getByText('Active Work Session').isVisible(), waitFor('the session'))
      .toBe(true);
    await expect.poll(runningEntries, waitFor('a running entry on the backend')).toBe(before + 1);

    // Focus stays on the button through the start, so the same key stops the session.
    await expect
      .poll(async () => (await focused(page)).label, waitFor('focus on Stop'))
      .toBe('Stop tracking');
    await expect
      .poll(
        () => page.getByTestId('timer-toggle').getAttribute('aria-disabled'),
        waitFor('the toggle enabled'),
      )
      .toBe('false');
    await page.keyboard.press('Space');
    await expect.poll(() => page.getByText('Ready to Track').isVisible(), waitFor('the stop')).toBe(true);
    await expect.poll(runningEntries, waitFor('no running entry on the backend')).toBe(before);

    // The preferences: focus moves in, Tab and Shift+Tab stay inside, Escape leaves.
    await page.keyboard.down('Shift');
    const opener = await tabTo(page, (f) => f.label === 'Open Preferences');
    await page.keyboard.up('Shift');
    expect(opener.marked).toBe(true);
    await page.evaluate(WATCH_FRAMES);
    await page.keyboard.press('Enter');
    await expect.poll(() => preferences.isVisible(), waitFor('the preferences')).toBe(true);
    await expect
      .poll(async () => (await focused(page)).inDialog, waitFor('focus in the preferences'))
      .toBe(true);
    const visited = new Set<string>();
    for (let i = 0; i < 10; i += 1) {
      await page.keyboard.press('Tab');
      const now = await focused(page);
      expect(now.inDialog).toBe(true);
      visited.add(`${now.tag}:${now.label}:${now.name}`);
    }
    for (let i = 0; i < 4; i += 1) {
      await page.keyboard.press('Shift+Tab');
      expect((await focused(page)).inDialog).toBe(true);
    }
    // close, sign-out, privacy, server, launch, save: every control was reached.
    expect(visited.size).toBe(6);
    await page.keyboard.press('Escape');
    await expect.poll(() => preferences.count(), waitFor('the preferences to close')).toBe(0);
    await expect
      .poll(async () => (await focused(page)).label, waitFor('focus back on the opener'))
      .toBe('Open Preferences');
    // At least one frame after the close, so the frames of the closing are in the record.
    const framesNow = (await watchedFrames(page)).length;
    await expect
      .poll(async () => (await watchedFrames(page)).length, waitFor('another frame'))
      .toBeGreaterThan(framesNow);
    const frames = await watchedFrames(page);
    const opened = frames.findIndex((f) => f.dialog);
    expect(opened, 'no frame showed the preferences').toBeGreaterThanOrEqual(0);
    const late = frames.filter((f, i) => (f.dialog ? !f.inDialog : i > opened && !f.onOpener));
    expect(late, 'frames painted with focus outside the open dialog or off the opener').toEqual([]);

    // The project list opens from the keyboard and Escape shuts it without a change.
    await tabTo(page, (f) => f.testId === 'picker-button');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.getByRole('listbox').isVisible(), waitFor('the project list')).toBe(true);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('listbox').count(), waitFor('the project list to shut')).toBe(0);
    await context.close();
  });
});
