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
  const { token, orgId } = await backend.signIn();
  const accepted = await fetch(`${backend.baseUrl}/auth/accept-terms`, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      Authorization: `Bearer ${token}`,
      'x-organization-id': orgId,
    },
    body: JSON.stringify({ termsVersion: '2026.8' }),
  });
  expect(accepted.ok).toBe(true);
});

afterAll(async () => {
  await chromium?.close();
  await ui?.close();
  await backend?.stop();
});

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

async function runningEntries(): Promise<number> {
  const dump = (await backend.dump()) as { timeEntries: Array<{ isRunning: boolean }> };
  return dump.timeEntries.filter((e) => e.isRunning).length;
}

describe('the window by keyboard alone', () => {
  it('signs in, starts and stops a session, and visits the preferences', async () => {
    const context = await chromium.newContext();
    const page = await context.newPage();
    await page.goto(ui.origin + APP_PAGE_PATH);
    await expect.poll(() => page.getByText('Pendula Desktop').isVisible()).toBe(true);

    await tabTo(page, (f) => f.name === 'email');
    await page.keyboard.type(backend.account.email);
    expect((await tabTo(page, (f) => f.name === 'password', 1)).tag).toBe('input');
    await page.keyboard.type(backend.account.password);
    await page.keyboard.press('Enter');
    await expect.poll(() => page.getByText('Pendula Desktop').count()).toBe(0);
    await expect.poll(() => page.getByText('Ready to Track').isVisible()).toBe(true);

    const toggle = await tabTo(page, (f) => f.testId === 'timer-toggle');
    expect(toggle).toMatchObject({ label: 'Start tracking', focusVisible: true, marked: true });
    const before = await runningEntries();
    await page.keyboard.press('Enter');
    await expect.poll(() => page.getByText('Active Work Session').isVisible()).toBe(true);
    await expect.poll(runningEntries).toBe(before + 1);

    // Focus stays on the button through the start, so the same key stops the session.
    await expect.poll(async () => (await focused(page)).label).toBe('Stop tracking');
    await expect.poll(() => page.getByTestId('timer-toggle').getAttribute('aria-disabled')).toBe('false');
    await page.keyboard.press('Space');
    await expect.poll(() => page.getByText('Ready to Track').isVisible()).toBe(true);
    await expect.poll(runningEntries).toBe(before);

    // The preferences: focus moves in, Tab and Shift+Tab stay inside, Escape leaves.
    await page.keyboard.down('Shift');
    const opener = await tabTo(page, (f) => f.label === 'Open Preferences');
    await page.keyboard.up('Shift');
    expect(opener.marked).toBe(true);
    await page.keyboard.press('Enter');
    await expect.poll(() => page.getByRole('dialog', { name: 'Desktop Preferences' }).isVisible()).toBe(true);
    expect((await focused(page)).inDialog).toBe(true);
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
    await expect.poll(() => page.getByRole('dialog', { name: 'Desktop Preferences' }).count()).toBe(0);
    expect((await focused(page)).label).toBe('Open Preferences');

    // The project list opens from the keyboard and Escape shuts it without a change.
    await tabTo(page, (f) => f.testId === 'picker-button');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.getByRole('listbox').isVisible()).toBe(true);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('listbox').count()).toBe(0);
    await context.close();
  });
});
