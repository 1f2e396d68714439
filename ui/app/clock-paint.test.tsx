import { Fragment, options, type VNode } from 'preact';
import { act, cleanup, render } from '@testing-library/preact';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeRig, type Rig } from './controller.fixtures';
import { TrackerApp } from './TrackerApp';

// While a session runs the window changes every second; an idle machine should pay for the
// clock's digits and nothing else (each other change redraws more of the window).

const T0 = Date.UTC(2026, 0, 5, 9, 0, 0);
const PROJECT = {
  id: 'p1',
  name: 'Website',
  code: 'WEB',
  clientName: 'Acme',
  screenshotIntervalMins: 0,
  tasks: [{ id: 't1', name: 'Build', priority: 'HIGH' }],
};

async function flush(ms = 0): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** What changed in the document, as "<what> in <nearest test id>". */
function watch(root: Element): { records: string[]; stop: () => void } {
  const records: string[] = [];
  const where = (node: Node | null): string => {
    const element = node instanceof Element ? node : (node?.parentElement ?? null);
    return element?.closest('[data-testid]')?.getAttribute('data-testid') ?? element?.tagName ?? '?';
  };
  const observer = new MutationObserver((list) => {
    for (const m of list)
      records.push(`${m.type}${m.attributeName ? `:${m.attributeName}` : ''} in ${where(m.target)}`);
  });
  observer.observe(root, { subtree: true, childList: true, characterData: true, attributes: true });
  return {
    records,
    stop: () => {
      records.push(...observer.takeRecords().map((m) => `${m.type} in ${where(m.target)}`));
      observer.disconnect();
    },
  };
}

/** The names of the components drawn while `during` runs. */
async function drawnDuring(during: () => Promise<void>): Promise<string[]> {
  const drawn: string[] = [];
  const before = options.diffed;
  options.diffed = (vnode: VNode) => {
    if (typeof vnode.type === 'function' && vnode.type !== Fragment) {
      const type = vnode.type as { displayName?: string; name?: string };
      drawn.push(type.displayName ?? type.name ?? '?');
    }
    before?.(vnode);
  };
  try {
    await during();
  } finally {
    options.diffed = before;
  }
  return drawn;
}

/**
 * How often the views asked for a frame (Preact's hooks run their effects after the next
 * frame) while `during` runs. In the web view each ask starts the engine's display timer.
 */
async function framesAskedDuring(during: () => Promise<void>): Promise<number> {
  const hooks = options as { requestAnimationFrame?: (callback: () => void) => void };
  const before = hooks.requestAnimationFrame;
  let asked = 0;
  hooks.requestAnimationFrame = (callback) => {
    asked += 1;
    setTimeout(callback, 0);
  };
  try {
    await during();
  } finally {
    hooks.requestAnimationFrame = before;
  }
  return asked;
}

const text = (root: Element, id: string) => root.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;

let rig: Rig | null = null;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});

afterEach(() => {
  cleanup();
  rig?.controller.dispose();
  rig = null;
  vi.useRealTimers();
});

async function running(): Promise<{ r: Rig; root: Element }> {
  const r = makeRig();
  rig = r;
  r.api.replies.fetchProjects = [PROJECT];
  const { container } = render(<TrackerApp controller={r.controller} intakeSources={{}} />);
  await flush();
  await act(() => r.controller.whenRestored());
  await flush();
  act(() => r.controller.onToggleTimer());
  await flush();
  expect(r.controller.getState().isTracking).toBe(true);
  return { r, root: container };
}

describe('the window while a session runs', () => {
  // The window's closed dialogs fetch their code when first drawn; on a busy machine that
  // arrives late enough to land inside the seconds measured below. Here it is in before.
  beforeAll(async () => {
    await Promise.all([
      import('../auth/SignInCallbackScreen'),
      import('../auth/LegalConsentDialog'),
      import('../auth/SignInDialog'),
      import('../dialogs/PreferencesDialog'),
      import('../screens/CapabilityNotice'),
      import('../dialogs/IdleDialog'),
      import('../dialogs/SwitchAccountDialog'),
    ]);
  });

  it('draws only the clock digits each second when nothing else happens', async () => {
    const { root } = await running();
    // Past the first app sample (5 s) and its redraw; ticks 6 to 9 have no sample or heartbeat.
    await flush(5_500);
    expect(text(root, 'elapsed')).toBe('00:00:05');
    const seen = watch(root);
    let drawn: string[] = [];
    const frames = await framesAskedDuring(async () => {
      drawn = await drawnDuring(async () => {
        for (let i = 0; i < 4; i += 1) await flush(1_000);
      });
    });
    seen.stop();

    expect(text(root, 'elapsed')).toBe('00:00:09');
    // The digits alone: not today's total (it shows nothing new), no other view, not the window.
    expect(drawn).toEqual(['LiveText', 'LiveText', 'LiveText', 'LiveText']);
    // No view runs an effect per second, so nothing asks the engine for a frame.
    expect(frames).toBe(0);
    expect(seen.records.length).toBeGreaterThanOrEqual(4);
    expect(seen.records.filter((r) => !r.endsWith(' in elapsed'))).toEqual([]);
    // Each second's digits replace the text node; an edit of the shown node keeps WebKitGTK's
    // display timer running for a while after each one.
    expect(seen.records.filter((r) => r.startsWith('characterData'))).toEqual([]);
  });

  it('with input every second draws the clock and the counts, not the window', async () => {
    const { r, root } = await running();
    await flush(5_500);
    const seen = watch(root);
    const drawn = await drawnDuring(async () => {
      for (let i = 0; i < 4; i += 1) {
        r.core.input(1, 2);
        await flush(1_000);
      }
    });
    expect(text(root, 'inputs-logged')).toBe('12 inputs logged');
    expect(seen.records.filter((r) => r.startsWith('characterData'))).toEqual([]);
    seen.stop();
    const others = drawn.filter((n) => !['LiveText', 'LiveTodaySummary', 'pure(TodaySummary)'].includes(n));
    expect(others).toEqual([]);
  });

  it('still shows new input counts and today’s total as they change', async () => {
    const { r, root } = await running();
    await flush(2_000);
    expect(text(root, 'inputs-logged')).toBe('0 inputs logged');
    r.core.input(3, 2);
    await flush(1_000);
    expect(text(root, 'inputs-logged')).toBe('5 inputs logged');

    // Today's total shows tenths of an hour and a whole percentage of eight hours: over six
    // and a half minutes it follows the running clock, and the summary's document changes only
    // at the few seconds where what it shows changes (1 % at 144 s, 0.1 h at 180 s, …).
    const drawnAt = new Set<number>();
    for (let second = 0; second < 390; second += 1) {
      const seen = watch(root);
      await flush(1_000);
      seen.stop();
      if (seen.records.some((x) => x.endsWith(' in today-summary') || x.includes('total-hours'))) {
        drawnAt.add(second);
      }
    }
    expect(drawnAt.size).toBeGreaterThanOrEqual(2);
    expect(drawnAt.size).toBeLessThanOrEqual(6);
    expect(r.controller.getState().elapsedSeconds).toBe(393);
    expect(text(root, 'total-hours')).toBe('0.1 hrs ');
    expect(text(root, 'percent-completed')).toBe('1% completed');
  });
});
