import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ACCEPTED_USER, makeRig, type Rig, type RigOptions } from './controller.fixtures';
import { createNativeBridge, type TrayMenuReport } from '../bridge/native-bridge';
import { startTrayLink, type TrayLink } from './tray-link';

const T0 = Date.UTC(2026, 0, 5, 9, 0, 0);
const PROJECT = {
  id: 'p1',
  name: 'Website',
  screenshotIntervalMins: 3,
  tasks: [{ id: 't1', name: 'Build', priority: 'HIGH' }],
};

async function settle(): Promise<void> {
  for (let i = 0; i < 50; i += 1) await Promise.resolve();
  await vi.advanceTimersByTimeAsync(0);
}

interface Setup {
  rig: Rig;
  link: TrayLink;
  reports: TrayMenuReport[];
  attention: () => number;
  press: () => void;
}

let links: Setup[] = [];

/** The real controller on its in-memory parts, and the link to a recording tray. */
async function setUp(options: RigOptions & { listenFails?: boolean } = {}): Promise<Setup> {
  const rig = makeRig(options);
  rig.api.replies.fetchProjects = [PROJECT];
  const reports: TrayMenuReport[] = [];
  let attention = 0;
  const bridge = createNativeBridge({
    invoke: async (cmd, args) => {
      if (cmd === 'update_tray_menu') {
        reports.push(args as unknown as TrayMenuReport);
        return null;
      }
      if (cmd === 'request_attention') attention += 1;
      return rig.core.invoke(cmd, args);
    },
  });
  let heard: (() => void) | null = null;
  const link = startTrayLink({
    controller: rig.controller,
    bridge,
    listenToggle: async (handler) => {
      if (options.listenFails) throw new Error('no shell events');
      heard = handler;
      return () => {
        heard = null;
      };
    },
  });
  await rig.controller.start();
  await rig.controller.whenRestored();
  await link.ready;
  await settle();
  const setup = {
    rig,
    link,
    reports,
    attention: () => attention,
    press: () => {
      if (!heard) throw new Error('the link does not hear the tray');
      heard();
    },
  };
  links.push(setup);
  return setup;
}

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
});
afterEach(() => {
  for (const { rig, link } of links) {
    link.stop();
    rig.controller.dispose();
  }
  links = [];
  vi.useRealTimers();
});

const idle = { tracking: false, project: 'Website', task: 'Build', canToggle: true };
const running = { ...idle, tracking: true };

describe('the tray link', () => {
  it('reports the chosen project, and a press starts and stops the session like the button', async () => {
    const s = await setUp();
    expect(s.reports.at(-1)).toEqual(idle);

    s.press();
    await settle();
    expect(s.rig.controller.getState().isTracking).toBe(true);
    expect(s.rig.api.ops('startTimer')).toHaveLength(1);
    expect(s.rig.core.count('start_timer')).toBe(1);
    expect(s.reports.at(-1)).toEqual(running);
    // While the start was on its way the item took no presses, as the button did.
    expect(s.reports).toContainEqual({ ...idle, canToggle: false });

    // The clock runs and the window redraws every second; the tray hears only of changes.
    const sent = s.reports.length;
    await vi.advanceTimersByTimeAsync(12_000);
    expect(s.rig.controller.getState().elapsedSeconds).toBeGreaterThanOrEqual(12);
    expect(s.reports).toHaveLength(sent);

    s.press();
    await settle();
    expect(s.rig.controller.getState().isTracking).toBe(false);
    expect(s.rig.api.ops('stopTimer')).toHaveLength(1);
    expect(s.reports.at(-1)).toEqual(idle);
    // Nothing waited for the user in the window.
    expect(s.attention()).toBe(0);
  });

  // Each press that leaves the user something to do in the window brings it forward, and
  // starts nothing that the button would not have started.
  const forward: Array<[string, RigOptions, (rig: Rig) => void, (rig: Rig) => void]> = [
    [
      'signed out: the sign-in dialog',
      { signedIn: false },
      () => undefined,
      (rig) => expect(rig.controller.getState().signInOpen).toBe(true),
    ],
    [
      'terms not accepted: the consent step',
      { user: { ...ACCEPTED_USER, termsVersion: '2025.1' } },
      (rig) => rig.controller.closeConsent(),
      (rig) =>
        expect(rig.controller.getState()).toMatchObject({
          consentOpen: true,
          pendingStartAfterConsent: true,
        }),
    ],
    [
      'the backend refuses the start: its reason in the window',
      {},
      (rig) => {
        rig.api.replies.startTimer = { success: false, message: 'Project archived' };
      },
      (rig) => expect(rig.controller.getState().startError).toBe('Project archived'),
    ],
  ];
  it.each(forward)('%s', async (_what, options, before, after) => {
    const s = await setUp(options);
    before(s.rig);
    s.press();
    await settle();
    after(s.rig);
    expect(s.rig.controller.getState().isTracking).toBe(false);
    expect(s.rig.core.running).toBe(false);
    expect(s.attention()).toBe(1);
  });

  it('a press while a start is still on its way starts nothing more and shows the window', async () => {
    const s = await setUp();
    s.rig.core.startDelayMs = 5_000;
    s.press();
    await settle();
    expect(s.rig.controller.getState().toggleBusy).toBe(true);
    expect(s.reports.at(-1)).toEqual({ ...idle, canToggle: false });
    s.press();
    await vi.advanceTimersByTimeAsync(6_000);
    expect(s.rig.core.count('start_timer')).toBe(1);
    expect(s.rig.api.ops('startTimer')).toHaveLength(1);
    expect(s.rig.controller.getState().isTracking).toBe(true);
    expect(s.attention()).toBe(1);
  });

  it('keeps the item disabled when the presses cannot be heard', async () => {
    const s = await setUp({ listenFails: true });
    expect(s.reports.at(-1)).toEqual({ ...idle, canToggle: false });
    expect(s.reports.filter((r) => r.canToggle)).toEqual([]);
  });

  it('says nothing more once stopped', async () => {
    const s = await setUp();
    const sent = s.reports.length;
    s.link.stop();
    s.rig.controller.onToggleTimer();
    await settle();
    expect(s.rig.controller.getState().isTracking).toBe(true);
    expect(s.reports).toHaveLength(sent);
    expect(() => s.press()).toThrow('does not hear');
  });
});
