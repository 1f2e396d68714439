import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { classifyApp } from './classify';
import { ACCEPTED_USER, makeRig, type Rig } from './controller.fixtures';
import type { ControllerState, SessionWork } from './controller';
import { ApiError } from '../api/client';
import { createNativeBridge } from '../bridge/native-bridge';

const T0 = Date.UTC(2026, 0, 5, 9, 0, 0);

async function settle(): Promise<void> {
  for (let i = 0; i < 50; i += 1) await Promise.resolve();
  await vi.advanceTimersByTimeAsync(0);
}

async function boot(rig: Rig): Promise<void> {
  await rig.controller.start();
  await rig.controller.whenRestored();
  await settle();
}

async function startSession(rig: Rig): Promise<number> {
  rig.controller.onToggleTimer();
  await settle();
  expect(rig.controller.getState().isTracking).toBe(true);
  return Date.now();
}

/** Seconds since `from` at which each recorded call happened. */
const secondsOf = (calls: Array<{ at: number }>, from: number) => calls.map((c) => (c.at - from) / 1000);

const PROJECT = {
  id: 'p1',
  name: 'Website',
  code: 'WEB',
  clientName: 'Acme',
  screenshotIntervalMins: 3,
  tasks: [{ id: 't1', name: 'Build', priority: 'HIGH' }],
};

let rigs: Rig[] = [];
function rig(options?: Parameters<typeof makeRig>[0]): Rig {
  const made = makeRig(options);
  rigs.push(made);
  return made;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});

afterEach(() => {
  for (const made of rigs) made.controller.dispose();
  rigs = [];
  vi.useRealTimers();
});

describe('tracking loop', () => {
  it('sends heartbeats at ticks 10, 20, 30 and samples the frontmost app at 5, 10, 15 …', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    const started = await startSession(r);
    await vi.advanceTimersByTimeAsync(30_000);

    expect(secondsOf(r.api.ops('sendHeartbeat'), started)).toEqual([10, 20, 30]);
    expect(r.api.ops('sendHeartbeat').every((c) => c.args[0] === 'entry-1')).toBe(true);
    expect(
      secondsOf(
        r.core.calls.filter((c) => c.cmd === 'get_active_app'),
        started,
      ),
    ).toEqual([5, 10, 15, 20, 25, 30]);
    expect(r.core.count('get_tracker_metrics')).toBeGreaterThanOrEqual(30);
    expect(r.controller.getState().elapsedSeconds).toBe(30);
    expect(r.api.ops('logActivities')[0]?.args).toEqual([
      'entry-1',
      [{ appName: 'Visual Studio Code', windowTitle: 'main.ts', durationSeconds: 5, category: 'PRODUCTIVE' }],
      { idempotencyKey: expect.stringMatching(/^[0-9a-f-]{36}$/) },
    ]);
  });

  it('skips the work of ticks that arrive while the previous tick still waits, without deferring it', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    const started = await startSession(r);
    await vi.advanceTimersByTimeAsync(4_000);
    // The metrics call of tick 5 hangs for 5.5 s: ticks 6 to 10 find the loop busy.
    r.core.slowMetricsOnceMs = 5_500;
    await vi.advanceTimersByTimeAsync(26_000);

    expect(secondsOf(r.api.ops('sendHeartbeat'), started)).toEqual([20, 30]);
    // Tick 5 samples once its metrics arrive (10.5 s); tick 10's sample is gone, not late.
    expect(
      secondsOf(
        r.core.calls.filter((c) => c.cmd === 'get_active_app'),
        started,
      ),
    ).toEqual([10.5, 15, 20, 25, 30]);
    // The clock on screen keeps following the wall clock through the skipped ticks.
    expect(r.controller.getState().elapsedSeconds).toBe(30);
  });

  it('posts each sample with its class and never posts ignored applications', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await startSession(r);
    const names = ['Firefox', '  DOCK ', 'Docker', 'xcode'];
    for (const name of names) {
      r.core.appName = name;
      await vi.advanceTimersByTimeAsync(5_000);
    }
    const posted = r.api
      .ops('logActivities')
      .map((c) => (c.args[1] as Array<{ appName: string; category: string }>)[0]);
    expect(posted).toEqual([
      expect.objectContaining({ appName: 'Firefox', category: 'UNPRODUCTIVE' }),
      expect.objectContaining({ appName: 'Docker', category: 'NEUTRAL' }),
      expect.objectContaining({ appName: 'xcode', category: 'PRODUCTIVE' }),
    ]);
    // The panel still shows what was sampled, ignored or not.
    expect(r.controller.getState().activeWindow?.app_name).toBe('xcode');
  });

  it('a sample of the window already shown changes no state, and is posted all the same', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await startSession(r);
    r.core.appName = 'xcode';
    await vi.advanceTimersByTimeAsync(5_000);
    const shown = r.controller.getState().activeWindow;
    expect(shown?.app_name).toBe('xcode');
    const changes: unknown[] = [];
    const stop = r.controller.subscribe((s) => changes.push(s.activeWindow));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(r.controller.getState().activeWindow).toBe(shown);
    expect(changes.filter((w) => w !== shown)).toEqual([]);
    expect(r.api.ops('logActivities')).toHaveLength(3);
    r.core.appName = 'Firefox';
    await vi.advanceTimersByTimeAsync(5_000);
    expect(r.controller.getState().activeWindow?.app_name).toBe('Firefox');
    stop();
  });

  it('queues a sample batch whose post fails', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    r.api.replies.logActivities = () => Promise.reject(new TypeError('Failed to fetch'));
    await boot(r);
    await startSession(r);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(r.offline.getQueuedActivities()).toEqual([
      {
        timeEntryId: 'entry-1',
        activities: [
          {
            appName: 'Visual Studio Code',
            windowTitle: 'main.ts',
            durationSeconds: 5,
            category: 'PRODUCTIVE',
          },
        ],
        queuedAt: T0 + 5_000,
        idempotencyKey: (r.api.ops('logActivities')[0]?.args[2] as { idempotencyKey?: string })
          ?.idempotencyKey,
      },
    ]);
  });
});

describe('elapsed time', () => {
  it('follows the wall clock when the page becomes visible or gains focus, between ticks', async () => {
    const win = new EventTarget();
    const doc = new EventTarget();
    let visible = true;
    const source = (target: EventTarget) => ({
      addEventListener: (t: string, l: () => void) => target.addEventListener(t, l),
      removeEventListener: (t: string, l: () => void) => target.removeEventListener(t, l),
    });
    const r = rig({
      deps: { windowEvents: source(win), documentEvents: source(doc), isVisible: () => visible },
    });
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await startSession(r);
    // A background page's timers may be held back: the wall clock moves without ticks.
    vi.setSystemTime(Date.now() + 42_500);
    visible = false;
    doc.dispatchEvent(new Event('visibilitychange'));
    expect(r.controller.getState().elapsedSeconds).toBe(0);
    visible = true;
    doc.dispatchEvent(new Event('visibilitychange'));
    expect(r.controller.getState().elapsedSeconds).toBe(42);
    vi.setSystemTime(Date.now() + 60_000);
    win.dispatchEvent(new Event('focus'));
    expect(r.controller.getState().elapsedSeconds).toBe(102);

    r.controller.onToggleTimer();
    await settle();
    vi.setSystemTime(Date.now() + 60_000);
    win.dispatchEvent(new Event('focus'));
    expect(r.controller.getState()).toMatchObject({ isTracking: false, elapsedSeconds: 0 });
  });
});

describe('classifyApp', () => {
  it.each([
    ['Firefox', 'UNPRODUCTIVE'],
    ['Microsoft Excel', 'UNPRODUCTIVE'],
    ['xcode', 'PRODUCTIVE'],
    ['Visual Studio Code', 'PRODUCTIVE'],
    ['Docker', 'NEUTRAL'],
    ['Dock', null],
    ['  dock  ', null],
    ['SPOTLIGHT', null],
    [' Spotlight', null],
    ['System Settings', null],
    // this program's own window, on Linux and on macOS
    ['Pendula-tracker', null],
    ['pendula_tracker', null],
    ['Pendula', null],
    ['Pendula Notes', 'NEUTRAL'],
    ['Spotify', 'UNPRODUCTIVE'],
    ['Calculator', 'NEUTRAL'],
  ])('%j is %s', (name, expected) => {
    expect(classifyApp(name)).toBe(expected);
  });
});

describe('screenshots', () => {
  it('draws the randomized delay within 35–95 % of the interval and logs the trigger', async () => {
    for (const [random, expectedMs] of [
      [0, 63_000],
      [0.9999, 171_000],
    ] as const) {
      vi.setSystemTime(T0);
      const r = rig({ random: () => random });
      r.api.replies.fetchProjects = [PROJECT];
      await boot(r);
      const started = await startSession(r);
      await vi.advanceTimersByTimeAsync(200_000);
      const shots = r.core.calls.filter((c) => c.cmd === 'take_screenshot');
      // The forced first shot at 1.5 s, then the randomized one at the first tick past the delay.
      expect(secondsOf(shots, started).slice(0, 2)).toEqual([1.5, Math.ceil(expectedMs / 1000)]);
      expect(r.logs).toContain(
        `[Native Tracker] 🎲 Triggering randomized screenshot (captured after ${Math.round(
          expectedMs / 1000,
        )}s into ~3m window)...`,
      );
      r.controller.dispose();
    }
  });

  it('with an interval of 0 takes only the forced first shot and manual snapshots', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [{ ...PROJECT, screenshotIntervalMins: 0 }];
    await boot(r);
    const started = await startSession(r);
    expect(r.core.calls.find((c) => c.cmd === 'start_timer')?.args).toEqual({
      intervalSeconds: 0,
      baseElapsedSeconds: 0,
    });
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    r.emitScreenshotTick(); // the core's pacing is off for this project too
    await settle();
    expect(
      secondsOf(
        r.core.calls.filter((c) => c.cmd === 'take_screenshot'),
        started,
      ),
    ).toEqual([1.5]);

    r.controller.manualCapture();
    await settle();
    expect(r.core.count('take_screenshot')).toBe(2);
    expect(r.api.ops('logScreenshot').map((c) => c.args[0])).toEqual(['entry-1', 'entry-1']);
  });

  it('captures on the core screenshot_tick and posts with the interval counts and the requested blur', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [{ ...PROJECT, blurScreenshots: true }];
    await boot(r);
    expect(r.controller.getState().isPrivacyMode).toBe(true);
    await startSession(r);
    await vi.advanceTimersByTimeAsync(2_000); // past the first shot
    r.core.input(4, 7);
    r.emitScreenshotTick();
    await settle();
    const post = r.api.ops('logScreenshot').at(-1);
    expect(post?.args).toEqual([
      'entry-1',
      'data:image/jpeg;base64,SHOT2',
      80,
      4,
      7,
      true,
      { idempotencyKey: expect.any(String) },
    ]);
    expect(r.logs).toContain(
      '[Native Tracker] Real screenshot logged for entry-1: 7 keys · 4 clicks · 80% activity',
    );
    expect(r.controller.getState().screenshotUrl).toBe('data:image/jpeg;base64,SHOT2');
  });

  it('queues a screenshot whose post fails, and previews a manual snapshot without posting when idle', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    r.api.replies.logScreenshot = () => Promise.reject(new TypeError('Failed to fetch'));
    await boot(r);

    r.controller.manualCapture();
    await settle();
    expect(r.controller.getState().screenshotUrl).toBe('data:image/jpeg;base64,SHOT1');
    expect(r.api.ops('logScreenshot')).toHaveLength(0);

    await startSession(r);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(
      r.warnings.some((w) => w.startsWith('[Offline Mode] Network drop, buffering screenshot locally:')),
    ).toBe(true);
    expect(r.offline.getQueuedScreenshots()).toEqual([
      expect.objectContaining({
        timeEntryId: 'entry-1',
        imageBase64: 'data:image/jpeg;base64,SHOT2',
        isBlurred: false,
      }),
    ]);
  });
});

describe('the once-a-second tick', () => {
  it('changes the state once a second, the clock and the counts together', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await startSession(r);
    await vi.advanceTimersByTimeAsync(3_000); // past the first shot and sample
    const seen: ControllerState[] = [];
    const unsubscribe = r.controller.subscribe((s) => seen.push(s));
    r.core.input(2, 3);
    await vi.advanceTimersByTimeAsync(10_000);
    unsubscribe();
    const ticks = seen.filter((s, i) => s.elapsedSeconds !== (seen[i - 1] ?? s).elapsedSeconds || i === 0);
    expect(ticks.length).toBeGreaterThanOrEqual(9);
    // Other changes (the app sample every five seconds) may come on their own; the counts never do.
    expect(seen.length).toBeLessThanOrEqual(10 + 2);
    const last = seen.at(-1)!;
    expect(last.metrics.keyboard_events_count).toBe(3);
  });
});

describe('manualCapture tells the window what came of it', () => {
  it('previews without a session, records with one, and names the reason of a failed capture', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await expect(r.controller.manualCapture()).resolves.toEqual({ kind: 'previewed' });

    await startSession(r);
    await vi.advanceTimersByTimeAsync(1_500); // past the first shot
    await expect(r.controller.manualCapture()).resolves.toEqual({ kind: 'recorded' });

    r.core.shotError = 'Screen capture is not available on this display';
    const failed = await r.controller.manualCapture();
    expect(failed).toEqual({ kind: 'failed', reason: 'Screen capture is not available on this display' });
    // The stand-in still goes with the session, as every capture of the core's does.
    expect(r.api.ops('logScreenshot')).toHaveLength(3);
  });
});

describe('restoreSession', () => {
  it.each([
    [{ ...PROJECT, screenshotIntervalMins: 2 }, 120],
    [{ ...PROJECT, screenshotIntervalMins: 0 }, 180],
    [{ id: 'p9', name: 'No interval' }, 180],
  ])('resumes a running timer with its elapsed seconds as the core base (%#)', async (project, interval) => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    r.api.replies.getActiveTimer = {
      id: 'entry-7',
      elapsedSeconds: 4_000,
      notes: 'Resumed',
      project,
      task: { id: 't1', name: 'Build' },
    };
    await boot(r);
    const state = r.controller.getState();
    expect(state).toMatchObject({
      isTracking: true,
      timeEntryId: 'entry-7',
      elapsedSeconds: 4_000,
      notes: 'Resumed',
      isBillable: true,
      selectedProject: project,
    });
    expect(r.core.calls.find((c) => c.cmd === 'start_timer')?.args).toEqual({
      intervalSeconds: interval,
      baseElapsedSeconds: 4_000,
    });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(r.controller.getState().elapsedSeconds).toBe(4_005);
  });

  it('is subscribed to the core before a slow backend has answered the restore', async () => {
    const r = rig();
    let answer: (value: unknown[]) => void = () => undefined;
    r.api.replies.fetchProjects = () => new Promise((resolve) => (answer = resolve));
    await r.controller.start(); // resolves although the projects have not arrived
    let restored = false;
    void r.controller.whenRestored().then(() => (restored = true));
    r.emitScreenshotTick();
    expect(r.logs).toContain('[Native Tracker] screenshot_tick received from the core');
    await settle();
    expect(restored).toBe(false);
    answer([PROJECT]);
    await settle();
    expect(restored).toBe(true);
    expect(r.controller.getState().selectedProject).toEqual(PROJECT);
  });

  it('warns and goes on when the core subscription cannot be made', async () => {
    const r = rig({ deps: { subscribeScreenshotTick: () => Promise.reject(new Error('no relay')) } });
    await boot(r);
    expect(r.warnings).toEqual(['[Native Tracker] Could not subscribe to screenshot_tick: Error: no relay']);
    expect(r.controller.getState().signInOpen).toBe(false);
  });

  it('without a stored token opens the sign-in dialog and asks the backend nothing', async () => {
    const r = rig({ signedIn: false });
    await boot(r);
    expect(r.controller.getState().signInOpen).toBe(true);
    expect(r.api.calls.map((c) => c.op)).toEqual(['syncAuth']);
  });

  it('selects the first project and task when nothing runs, and loads the entries', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT, { id: 'p2', name: 'Other', tasks: [] }];
    r.api.replies.fetchRecentEntries = [{ id: 'e1', durationSeconds: 60 }];
    await boot(r);
    expect(r.controller.getState()).toMatchObject({
      selectedProject: PROJECT,
      selectedTask: PROJECT.tasks[0],
      entries: [{ id: 'e1', durationSeconds: 60 }],
      isTracking: false,
    });
  });
});

describe('starting and stopping', () => {
  it('runs offline under a temporary id and queues exactly one session at stop', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    r.api.replies.startTimer = { success: false, offline: true };
    await boot(r);
    r.online.value = false;
    r.controller.setNotes('');
    r.controller.setBillable(false);
    await startSession(r);
    const id = r.controller.getState().timeEntryId ?? '';
    expect(id).toMatch(new RegExp(`^offline_session_${T0}_[0-9a-z]{1,5}$`));
    expect(r.logs).toContain(`[Offline Mode] Tracking initiated in offline mode with temp ID: ${id}`);

    await vi.advanceTimersByTimeAsync(90_000);
    r.controller.onToggleTimer();
    await settle();

    expect(r.api.ops('stopTimer')).toHaveLength(0);
    expect(r.offline.getQueuedSessions()).toEqual([
      {
        tempId: id,
        projectId: 'p1',
        taskId: 't1',
        startTime: new Date(T0).toISOString(),
        endTime: new Date(T0 + 90_000).toISOString(),
        durationSeconds: 90,
        notes: 'Work Session Completed',
        isBillable: false,
        queuedAt: T0 + 90_000,
        idempotencyKey: expect.any(String),
      },
    ]);
    const state = r.controller.getState();
    expect(state).toMatchObject({ isTracking: false, timeEntryId: null, elapsedSeconds: 0 });
    expect(state.entries[0]).toMatchObject({ durationSeconds: 90, project: { name: 'Website' } });
  });

  it.each([
    [
      'reply without id, with message',
      { success: true, message: 'No seat left', error: 'x' },
      'No seat left',
    ],
    ['reply without id, with error', { success: true, error: 'Quota' }, 'Quota'],
    ['reply without id', { success: true, data: {} }, 'Server did not start a time entry.'],
    ['refusal with message', () => Promise.reject(new Error('Project archived')), 'Project archived'],
    [
      'refusal without message',
      () => Promise.reject(new Error('')),
      'Could not start the timer. Check your login and try again.',
    ],
  ])('a failed start (%s) stops the core again and shows its banner', async (_name, reply, banner) => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    r.api.replies.startTimer = reply;
    await boot(r);
    r.controller.onToggleTimer();
    await settle();
    expect(r.controller.getState()).toMatchObject({
      isTracking: false,
      startError: banner,
      timeEntryId: null,
    });
    expect(r.core.calls.map((c) => c.cmd).filter((c) => c.endsWith('_timer'))).toEqual([
      'start_timer',
      'stop_timer',
    ]);

    r.api.replies.startTimer = { success: true, data: { timeEntryId: 'entry-2' } };
    await startSession(r);
    expect(r.controller.getState()).toMatchObject({ startError: '', timeEntryId: 'entry-2' });
  });

  it('stops online: tells the backend, adds a local entry only for a positive total, then flushes', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    r.api.replies.fetchRecentEntries = [{ id: 'old', durationSeconds: 10 }];
    await boot(r);

    await startSession(r);
    r.controller.onToggleTimer(); // at once: the core reports 0 seconds
    await settle();
    expect(r.api.ops('stopTimer').at(-1)?.args).toEqual([
      'Work Session Completed',
      'entry-1',
      { endTime: new Date(T0).toISOString(), isBillable: true, idempotencyKey: expect.any(String) },
    ]);
    expect(r.controller.getState().entries.map((e) => e.id)).toEqual(['old']);

    r.offline.queueActivity({ timeEntryId: 'entry-0', activities: [], queuedAt: 1 });
    r.controller.setNotes('Landing page');
    await startSession(r);
    expect(r.api.ops('startTimer').at(-1)?.args).toEqual([
      'p1',
      't1',
      'Landing page',
      { isBillable: true, idempotencyKey: expect.any(String) },
    ]);
    await vi.advanceTimersByTimeAsync(42_000);
    r.controller.onToggleTimer();
    await settle();
    const entries = r.controller.getState().entries;
    expect(entries.map((e) => e.durationSeconds)).toEqual([42, 10]);
    expect(entries[0]).toMatchObject({ notes: 'Landing page', task: { name: 'Build' }, isBillable: true });
    expect(r.offline.getPendingCount()).toBe(0); // the flush after stop sent the queued batch
    expect(r.controller.getState().notes).toBe('Landing page');
  });

  it('ignores presses while a start is still waiting for the core', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    r.core.startDelayMs = 2_000;
    r.controller.onToggleTimer();
    await settle();
    expect(r.controller.getState().toggleBusy).toBe(true);
    r.controller.onToggleTimer();
    r.controller.onToggleTimer();
    await vi.advanceTimersByTimeAsync(2_000);
    await settle();
    expect(r.core.count('start_timer')).toBe(1);
    expect(r.api.ops('startTimer')).toHaveLength(1);
    expect(r.controller.getState()).toMatchObject({ isTracking: true, toggleBusy: false });
  });
});

describe('sign-in, consent and sign-out', () => {
  it('a press while signed out opens the sign-in dialog and starts nothing', async () => {
    const r = rig({ signedIn: false });
    await boot(r);
    r.controller.keepIdleTime();
    r.controller.onToggleTimer();
    await settle();
    expect(r.controller.getState().signInOpen).toBe(true);
    expect(r.core.count('start_timer')).toBe(0);
  });

  it('a press while consent is missing opens the dialog; accepting records it and starts the session', async () => {
    const r = rig({ user: { ...ACCEPTED_USER, termsVersion: '2025.1' } });
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    expect(r.controller.getState().consentOpen).toBe(true); // the watch opens it at start
    r.controller.closeConsent();
    r.controller.onToggleTimer();
    await settle();
    expect(r.controller.getState()).toMatchObject({ consentOpen: true, pendingStartAfterConsent: true });
    expect(r.core.count('start_timer')).toBe(0);

    await r.controller.acceptLegalTerms();
    await settle();
    expect(r.api.ops('acceptTerms')[0]?.args).toEqual(['2026.8']);
    const user = r.controller.getState().currentUser;
    expect(user).toMatchObject({
      termsAcceptedAt: '2026-01-01T00:00:00.000Z',
      privacyAcceptedAt: new Date(T0).toISOString(),
      termsVersion: '2026.8',
      needsLegalAcceptance: false,
    });
    expect(JSON.parse(r.store.getItem('auth_user') ?? '{}')).toEqual(user);
    expect(r.controller.getState()).toMatchObject({ consentOpen: false, isTracking: true });
  });

  it('a failed acceptance reaches the dialog and starts nothing', async () => {
    const r = rig({ user: { fullName: 'New' } });
    await boot(r);
    r.controller.onToggleTimer();
    r.api.replies.acceptTerms = () => Promise.reject(new Error('Could not save legal acceptance'));
    await expect(r.controller.acceptLegalTerms()).rejects.toThrow('Could not save legal acceptance');
    expect(r.controller.getState()).toMatchObject({ consentOpen: true, isTracking: false });
  });

  it('sign-in success stores the user, restores the session and asks for consent when needed', async () => {
    const r = rig({ signedIn: false });
    await boot(r);
    r.store.setItem('auth_token', 'fresh');
    r.api.replies.fetchProjects = [PROJECT];
    r.controller.handleSignInSuccess({ token: 'fresh', user: { fullName: 'New User' } });
    await settle();
    expect(r.controller.getState()).toMatchObject({
      currentUser: { fullName: 'New User' },
      signInOpen: false,
      consentOpen: true,
      pendingStartAfterConsent: false,
      selectedProject: PROJECT,
    });
    expect(r.store.getItem('auth_user')).toBe('{"fullName":"New User"}');
  });

  it('signing out while tracking stops the session first, with its sign-in, and then records nothing', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await startSession(r);
    await vi.advanceTimersByTimeAsync(61_000);
    const tokenAtStop: Array<string | null> = [];
    r.api.replies.stopTimer = () => {
      tokenAtStop.push(r.store.getItem('auth_token'));
      return { success: true };
    };
    r.controller.openPreferences();
    const signedOutAt = Date.now();
    await r.controller.onLogout();
    await settle();
    expect(r.controller.getState()).toMatchObject({
      currentUser: null,
      signInOpen: true,
      preferencesOpen: false,
      isTracking: false,
      timeEntryId: null,
    });
    expect(r.api.ops('stopTimer')).toHaveLength(1);
    expect(r.api.ops('stopTimer')[0]?.args.slice(0, 2)).toEqual(['Work Session Completed', 'entry-1']);
    expect(r.api.ops('stopTimer')[0]?.args[2]).toMatchObject({
      endTime: new Date(signedOutAt).toISOString(),
    });
    expect(tokenAtStop).toEqual(['token-1']); // sent while still signed in
    expect(r.core.running).toBe(false);
    expect(['auth_token', 'auth_user', 'auth_org'].map((k) => r.store.getItem(k))).toEqual([
      null,
      null,
      null,
    ]);

    const sentBefore = r.api.calls.length;
    const coreBefore = r.core.calls.length;
    r.emitScreenshotTick();
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(r.api.calls.slice(sentBefore).map((c) => c.op)).toEqual([]);
    expect(r.core.calls.slice(coreBefore).map((c) => c.cmd)).toEqual([]);
  });

  it('a stop that cannot be delivered at sign-out waits for that account, not the next one', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await startSession(r);
    await vi.advanceTimersByTimeAsync(30_000);
    r.api.replies.stopTimer = { success: false, offline: true };
    await r.controller.onLogout();
    await settle();
    expect(r.offline.getPendingStops()).toEqual([]); // signed out: nothing is anyone's to send

    // Someone else signs in here: A's stop is not sent with B's token.
    r.api.replies.stopTimer = { success: true };
    r.store.setItem('auth_token', 'token-b');
    r.controller.handleSignInSuccess({ token: 'token-b', user: { fullName: 'Bo', email: 'bo@example.com' } });
    await settle();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(r.api.ops('stopTimer')).toHaveLength(1);
    expect(r.offline.getPendingCount()).toBe(0);

    // A signs in again: the stop goes, once.
    await r.controller.onLogout();
    r.store.setItem('auth_token', 'token-a');
    r.controller.handleSignInSuccess({ token: 'token-a', user: ACCEPTED_USER });
    await settle();
    await vi.advanceTimersByTimeAsync(16_000);
    const stops = r.api.ops('stopTimer');
    expect(stops).toHaveLength(2);
    expect(stops[1]?.args[1]).toBe('entry-1');
    expect(r.offline.getPendingStops()).toEqual([]);
  });

  it('a running session stops from its button even when the user record is gone', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await startSession(r);
    r.store.removeItem('auth_user');
    (r.controller as unknown as { state: { currentUser: unknown } }).state.currentUser = null;
    r.controller.onToggleTimer();
    await settle();
    expect(r.controller.getState().isTracking).toBe(false);
    expect(r.api.ops('stopTimer')).toHaveLength(1);
  });
});

describe('idle time', () => {
  it('opens once the desktop has had no input of any kind for five minutes, and brings the window forward', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await startSession(r);
    // Pointer motion alone, every 30 s for ten minutes: reading is working.
    for (let i = 0; i < 20; i += 1) {
      await vi.advanceTimersByTimeAsync(30_000);
      r.core.motion();
    }
    expect(r.controller.getState().idleDialogOpen).toBe(false);
    expect(r.core.count('request_attention')).toBe(0);
    const quietFrom = Date.now();
    await vi.advanceTimersByTimeAsync(299_000);
    expect(r.controller.getState().idleDialogOpen).toBe(false);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(r.controller.getState()).toMatchObject({ idleDialogOpen: true, idleMinutes: 5 });
    expect(r.core.count('request_attention')).toBe(1);
    // The text follows the real length while nobody answers.
    await vi.advanceTimersByTimeAsync(7 * 60_000);
    expect(r.controller.getState().idleMinutes).toBe(12);
    expect(r.core.count('request_attention')).toBe(1);
    expect(Date.now() - quietFrom).toBeGreaterThanOrEqual(12 * 60_000);
  });

  it('Keep Time changes nothing and the dialog waits for new input before it can open again', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await startSession(r);
    await vi.advanceTimersByTimeAsync(301_000);
    expect(r.controller.getState().idleDialogOpen).toBe(true);
    r.controller.keepIdleTime();
    expect(r.controller.getState()).toMatchObject({
      idleDialogOpen: false,
      elapsedSeconds: 301,
      timeEntryId: 'entry-1',
    });
    await vi.advanceTimersByTimeAsync(600_000);
    expect(r.controller.getState()).toMatchObject({ idleDialogOpen: false, elapsedSeconds: 901 });
    r.core.input(1);
    await vi.advanceTimersByTimeAsync(301_000);
    expect(r.controller.getState().idleDialogOpen).toBe(true);
    expect(r.core.count('stop_timer')).toBe(0);
    expect(r.api.ops('stopTimer')).toHaveLength(0);
    expect(r.api.ops('startTimer')).toHaveLength(1);
  });

  it('asks the core for the idle time only when the limit could have been reached', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await startSession(r);
    // Input every 100 s for ten minutes: each reading says the limit is at least 200 s away.
    for (let i = 0; i < 6; i += 1) {
      await vi.advanceTimersByTimeAsync(100_000);
      r.core.input(1);
    }
    // Not one reading a second (600), and not none either: a few, around the possible limits.
    expect(r.core.count('get_idle_seconds')).toBeLessThanOrEqual(6);
    expect(r.core.count('get_idle_seconds')).toBeGreaterThanOrEqual(2);
    expect(r.controller.getState().idleDialogOpen).toBe(false);
    // Quiet from here: the dialog still opens at the limit, not a reading's wait later.
    await vi.advanceTimersByTimeAsync(299_000);
    expect(r.controller.getState().idleDialogOpen).toBe(false);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(r.controller.getState()).toMatchObject({ idleDialogOpen: true, idleMinutes: 5 });
  });

  it('never opens in a plain browser, where every command falls back', async () => {
    const r = rig({
      deps: { bridge: createNativeBridge({ invoke: () => Promise.reject(new Error('no shell')) }) },
    });
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await startSession(r);
    await vi.advanceTimersByTimeAsync(20 * 60_000);
    expect(r.controller.getState()).toMatchObject({ isTracking: true, idleDialogOpen: false });
  });

  it('never opens on a desktop without an idle counter', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    r.core.idleUnknown = true;
    await boot(r);
    await startSession(r);
    await vi.advanceTimersByTimeAsync(20 * 60_000);
    expect(r.controller.getState().idleDialogOpen).toBe(false);
    expect(r.core.count('get_idle_seconds')).toBeGreaterThan(0);
  });

  it('Discard ends the entry when input stopped and starts a new one now, with the same choices', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    let n = 0;
    r.api.replies.startTimer = () => ({ success: true, data: { id: `entry-${++n}` } });
    await boot(r);
    r.controller.setNotes('Quarterly report');
    r.controller.setBillable(false);
    const started = await startSession(r);
    await vi.advanceTimersByTimeAsync(120_000);
    r.core.input(2, 10);
    const lastInput = Date.now();
    await vi.advanceTimersByTimeAsync(8 * 60_000); // the dialog opened at 5 min; answered at 8
    expect(r.controller.getState()).toMatchObject({ idleDialogOpen: true, idleMinutes: 8 });
    const answeredAt = Date.now();
    r.controller.discardIdleTime();
    await settle();

    const stop = r.api.ops('stopTimer');
    expect(stop).toHaveLength(1);
    expect(stop[0]?.args.slice(0, 2)).toEqual(['Quarterly report', 'entry-1']);
    expect(stop[0]?.args[2]).toMatchObject({ endTime: new Date(lastInput).toISOString(), isBillable: false });
    const starts = r.api.ops('startTimer');
    expect(starts).toHaveLength(2);
    expect(starts[1]?.args.slice(0, 3)).toEqual(['p1', 't1', 'Quarterly report']);
    expect(starts[1]?.args[3]).toMatchObject({ isBillable: false });
    // the core's clock (and the tray's label) restarted with the window's
    const coreCmds = r.core.calls.filter((c) => c.at >= answeredAt).map((c) => c.cmd);
    expect(coreCmds.filter((c) => c === 'stop_timer' || c === 'start_timer')).toEqual([
      'stop_timer',
      'start_timer',
    ]);
    expect(r.core.calls.filter((c) => c.cmd === 'start_timer').at(-1)?.args).toMatchObject({
      baseElapsedSeconds: 0,
    });
    expect(r.controller.getState()).toMatchObject({
      isTracking: true,
      timeEntryId: 'entry-2',
      elapsedSeconds: 0,
    });
    // the list shows the worked part only
    expect(r.controller.getState().entries[0]).toMatchObject({
      durationSeconds: (lastInput - started) / 1000,
      isBillable: false,
      notes: 'Quarterly report',
    });

    await vi.advanceTimersByTimeAsync(42_000);
    const metrics = await r.controller['bridge'].getTrackerMetrics();
    expect(r.controller.getState().elapsedSeconds).toBe(42);
    expect(Math.abs(metrics.elapsed_seconds - 42)).toBeLessThanOrEqual(1);
    expect(r.controller.getState().idleDialogOpen).toBe(false);
    // the new entry's first screenshot goes to it, not to the discarded one
    expect(r.api.ops('logScreenshot').at(-1)?.args[0]).toBe('entry-2');
  });

  it('Discard in an offline session closes the queued session at the last input and opens a new one', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    r.api.replies.startTimer = { success: false, offline: true };
    await boot(r);
    r.online.value = false;
    const started = await startSession(r);
    const firstId = r.controller.getState().timeEntryId;
    await vi.advanceTimersByTimeAsync(60_000);
    r.core.motion();
    const lastInput = Date.now();
    await vi.advanceTimersByTimeAsync(6 * 60_000);
    expect(r.controller.getState().idleDialogOpen).toBe(true);
    r.controller.discardIdleTime();
    await settle();
    const secondId = r.controller.getState().timeEntryId;
    expect(secondId).toMatch(/^offline_session_/);
    expect(secondId).not.toBe(firstId);
    expect(r.offline.getQueuedSessions()).toEqual([
      expect.objectContaining({
        tempId: firstId,
        startTime: new Date(started).toISOString(),
        endTime: new Date(lastInput).toISOString(),
        durationSeconds: 60,
      }),
    ]);
    expect(r.offline.getOpenSession()).toMatchObject({ tempId: secondId });
    await vi.advanceTimersByTimeAsync(30_000);
    r.controller.onToggleTimer();
    await settle();
    const sessions = r.offline.getQueuedSessions();
    expect(sessions.map((q) => [q.tempId, q.durationSeconds])).toEqual([
      [firstId, 60],
      [secondId, 30],
    ]);
  });

  it('an idle spell longer than the session leaves that entry with no time', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await vi.advanceTimersByTimeAsync(10 * 60_000); // away before the session started
    const started = await startSession(r);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(r.controller.getState()).toMatchObject({ idleDialogOpen: true, idleMinutes: 10 });
    r.controller.discardIdleTime();
    await settle();
    expect(r.api.ops('stopTimer')[0]?.args[2]).toMatchObject({ endTime: new Date(started).toISOString() });
    expect(r.controller.getState().entries).toEqual([]);
    expect(r.controller.getState().isTracking).toBe(true);
  });
});

describe('today', () => {
  it('moves to the new local day at midnight, with or without a session, and after a sleep', async () => {
    const late = new Date(2026, 0, 5, 23, 59, 50).getTime();
    vi.setSystemTime(late);
    const r = rig();
    await boot(r);
    expect(r.controller.getState().today).toBe('2026-01-05');
    await vi.advanceTimersByTimeAsync(11_000);
    expect(r.controller.getState().today).toBe('2026-01-06');
    // Idle until the next midnight: its own timer tells the day.
    await vi.advanceTimersByTimeAsync(24 * 3_600_000);
    expect(r.controller.getState().today).toBe('2026-01-07');
    // A running session on a machine that slept past midnight: the next tick tells the new day.
    await startSession(r);
    vi.setSystemTime(Date.now() + 24 * 3_600_000);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(r.controller.getState().today).toBe('2026-01-08');
  });
});

describe('after a stop nothing is captured', () => {
  it('a session stopped within a second takes no first screenshot', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await startSession(r);
    await vi.advanceTimersByTimeAsync(500);
    r.controller.onToggleTimer();
    await settle();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(r.core.count('take_screenshot')).toBe(0);
    expect(r.api.ops('logScreenshot')).toHaveLength(0);
  });

  it('a capture under way when the stop comes is dropped, not uploaded or queued', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await startSession(r);
    r.core.shotDelayMs = 3_000;
    await vi.advanceTimersByTimeAsync(2_000); // the first shot (1.5 s) is being taken
    expect(r.core.count('take_screenshot')).toBe(1);
    r.controller.onToggleTimer();
    await settle();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(r.api.ops('logScreenshot')).toHaveLength(0);
    expect(r.offline.getQueuedScreenshots()).toHaveLength(0);
    expect(r.controller.getState().screenshotUrl).toBeNull();
  });

  it('a frontmost-app sample that returns after the stop is not posted', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await startSession(r);
    r.core.appDelayMs = 2_000;
    await vi.advanceTimersByTimeAsync(5_500); // the fifth tick's sample is on its way
    r.controller.onToggleTimer();
    await settle();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(r.api.ops('logActivities')).toHaveLength(0);
    expect(r.offline.getQueuedActivities()).toHaveLength(0);
  });
});

/** A rig whose window events the test dispatches ("online", "focus"). */
function rigWithWindowEvents(): { r: Rig; events: EventTarget } {
  const events = new EventTarget();
  const r = rig({
    deps: {
      windowEvents: {
        addEventListener: (t, l) => events.addEventListener(t, l),
        removeEventListener: (t, l) => events.removeEventListener(t, l),
      },
    },
  });
  return { r, events };
}

describe('flush triggers and theme', () => {
  it('flushes every 15 s and on "online" only while online with records pending', async () => {
    const { r, events } = rigWithWindowEvents();
    await boot(r);
    const manual = () => r.api.ops('logManualTime').length;
    const queue = (n: number) =>
      r.offline.queueSession({
        tempId: `offline_session_${n}_abcde`,
        startTime: new Date(T0).toISOString(),
        endTime: new Date(T0 + 1000).toISOString(),
        durationSeconds: 1,
        notes: 'x',
        isBillable: true,
        queuedAt: T0,
      });

    // The periodic check alone: nothing before the 15th second, the session at it.
    await vi.advanceTimersByTimeAsync(1_000); // the check runs on 15 s marks from the start
    queue(1);
    await vi.advanceTimersByTimeAsync(13_000);
    expect(manual()).toBe(0);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(manual()).toBe(1);
    expect(r.offline.getPendingCount()).toBe(0);

    // Offline, the check sends nothing; the "online" event sends at once, between two checks.
    r.online.value = false;
    queue(2);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(manual()).toBe(1);
    await vi.advanceTimersByTimeAsync(5_000);
    r.online.value = true;
    events.dispatchEvent(new Event('online'));
    await settle();
    expect(manual()).toBe(2);
    expect(r.offline.getPendingCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(manual()).toBe(2); // nothing pending, nothing sent
  });

  it('backs off while the backend keeps failing, and the "online" event retries at once', async () => {
    const { r, events } = rigWithWindowEvents();
    await boot(r);
    r.api.replies.logManualTime = () => Promise.reject(new ApiError('down', 503));
    r.offline.queueSession({
      tempId: 'offline_session_1_abcde',
      startTime: new Date(T0).toISOString(),
      endTime: new Date(T0 + 1000).toISOString(),
      durationSeconds: 1,
      notes: 'x',
      queuedAt: T0,
    });
    const attempts = () => secondsOf(r.api.ops('logManualTime'), T0);
    await vi.advanceTimersByTimeAsync(150_000);
    // The first check at 15 s; after each failure the pause doubles: 15 s, 30 s, 60 s …
    expect(attempts()).toEqual([15, 30, 60, 120]);
    events.dispatchEvent(new Event('online'));
    await settle();
    expect(attempts()).toEqual([15, 30, 60, 120, 150]);
    expect(r.offline.getPendingCount()).toBe(1); // a 503 keeps the session
  });

  it('keeps exactly one theme class on the root and stores the choice', async () => {
    for (const [stored, initial, flipped] of [
      [undefined, 'dark', 'light'],
      ['light', 'light', 'dark'],
      ['purple', 'dark', 'light'],
    ] as const) {
      const classes = new Set<string>(['light', 'dark']);
      const r = rig({
        storeValues: stored ? { desktop_theme: stored } : {},
        deps: { themeTarget: { add: (c) => classes.add(c), remove: (c) => classes.delete(c) } },
      });
      await boot(r);
      expect([...classes]).toEqual([initial]);
      expect(r.store.getItem('desktop_theme')).toBe(initial);
      r.controller.toggleTheme();
      expect([...classes]).toEqual([flipped]);
      expect(r.store.getItem('desktop_theme')).toBe(flipped);
    }
  });
});

describe('the record of work, exactly once', () => {
  const offlineStart = { success: false, offline: true };

  it('sends nothing under a temporary id: its records wait for their session, then go under its entry', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    r.api.replies.startTimer = offlineStart;
    r.api.replies.logManualTime = { success: true, data: { id: 'te-server' } };
    await boot(r);
    await startSession(r);
    const tempId = r.controller.getState().timeEntryId ?? '';
    await vi.advanceTimersByTimeAsync(30_000); // samples, heartbeat ticks and the first shot
    expect(r.api.ops('logActivities')).toEqual([]);
    expect(r.api.ops('logScreenshot')).toEqual([]);
    expect(r.api.ops('sendHeartbeat')).toEqual([]);
    expect(r.offline.getQueuedActivities().map((b) => b.timeEntryId)).toEqual(Array(6).fill(tempId));
    expect(r.offline.getQueuedScreenshots().map((s) => s.timeEntryId)).toEqual([tempId]);

    r.controller.onToggleTimer(); // online again by now: the stop's flush sends it all
    await settle();
    expect(r.api.ops('logManualTime')).toHaveLength(1);
    expect(r.api.ops('logActivities').map((c) => c.args[0])).toEqual(Array(6).fill('te-server'));
    expect(r.api.ops('logScreenshot').map((c) => c.args[0])).toEqual(['te-server']);
    expect(r.offline.getPendingCount()).toBe(0);
  });

  it('a reload during an offline session closes it at its last-seen time and queues it once', async () => {
    const first = rig();
    first.api.replies.fetchProjects = [PROJECT];
    first.api.replies.startTimer = offlineStart;
    first.online.value = false;
    await boot(first);
    await startSession(first);
    const tempId = first.controller.getState().timeEntryId;
    await vi.advanceTimersByTimeAsync(42_000); // last seen at 40 s (written every 5 ticks)
    first.controller.dispose(); // the page ends without a stop
    await vi.advanceTimersByTimeAsync(600_000); // and nothing runs for ten minutes

    const next = rig({ store: first.store });
    next.online.value = false;
    await boot(next);
    expect(next.offline.getQueuedSessions()).toEqual([
      expect.objectContaining({
        tempId,
        durationSeconds: 40,
        startTime: new Date(T0).toISOString(),
        endTime: new Date(T0 + 40_000).toISOString(),
      }),
    ]);
    // the core's clock that ran for it is stopped: nothing records that session any more
    expect(next.core.count('stop_timer')).toBe(1);
    expect(next.controller.getState().isTracking).toBe(false);
    // a second start of the page adds nothing
    const third = rig({ store: first.store });
    await boot(third);
    expect(third.offline.getQueuedSessions()).toHaveLength(1);
  });

  it('a stop that does not arrive is kept and sent again, and the entry is never resumed', async () => {
    const first = rig();
    first.api.replies.fetchProjects = [PROJECT];
    first.api.replies.stopTimer = { success: false, offline: true };
    await boot(first);
    await startSession(first);
    await vi.advanceTimersByTimeAsync(60_000);
    first.controller.onToggleTimer();
    await settle();
    const stopAt = new Date(Date.now()).toISOString();
    expect(first.offline.getPendingStops()).toEqual([
      expect.objectContaining({ timeEntryId: 'entry-1', endTime: stopAt, isBillable: true }),
    ]);
    const firstKey = first.offline.getPendingStops()[0]?.idempotencyKey;
    expect(firstKey).toBeDefined();
    first.controller.dispose();

    // The next launch: the server still reports the entry as running.
    await vi.advanceTimersByTimeAsync(3_600_000);
    const next = rig({ store: first.store });
    next.api.replies.fetchProjects = [PROJECT];
    next.api.replies.getActiveTimer = { id: 'entry-1', elapsedSeconds: 3_660, project: PROJECT };
    await boot(next);
    expect(next.controller.getState().isTracking).toBe(false);
    expect(next.core.count('start_timer')).toBe(0);
    const sent = next.api.ops('stopTimer');
    expect(sent).toHaveLength(1);
    // the same stop: its moment, and the key of the first attempt
    expect(sent[0]?.args).toEqual([
      'Work Session Completed',
      'entry-1',
      {
        endTime: stopAt,
        isBillable: true,
        idempotencyKey: firstKey,
      },
    ]);
    expect(next.offline.getPendingCount()).toBe(0);
  });

  it('an expired token keeps the sample, asks to sign in again beside the timer, and sends it after sign-in', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    r.api.replies.logActivities = () => Promise.reject(new ApiError('Invalid or expired token', 401));
    await boot(r);
    await startSession(r);
    await vi.advanceTimersByTimeAsync(5_000);
    // A notice, not a dialog over the running session's Stop button.
    expect(r.controller.getState()).toMatchObject({
      signInOpen: false,
      signInNotice: 'Your session has expired. Sign in again.',
      isTracking: true,
    });
    r.controller.openSignIn();
    expect(r.controller.getState().signInOpen).toBe(true);
    r.controller.dismissSignIn();
    expect(r.controller.getState().signInOpen).toBe(false);
    expect(r.offline.getQueuedActivities()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(30_000); // nothing is sent meanwhile, everything is kept
    expect(r.api.ops('logActivities')).toHaveLength(1);
    expect(r.api.ops('sendHeartbeat')).toHaveLength(0);
    expect(r.offline.getQueuedActivities()).toHaveLength(7);

    r.api.replies.logActivities = { success: true };
    r.api.replies.getActiveTimer = { id: 'entry-1', elapsedSeconds: 35, project: PROJECT };
    r.controller.handleSignInSuccess({ token: 'token-2', user: ACCEPTED_USER });
    await settle();
    expect(r.controller.getState()).toMatchObject({ signInOpen: false, signInNotice: '' });
    // the seven kept samples (5 s to 35 s) went out after the sign-in
    expect(r.offline.getPendingCount()).toBe(0);
    expect(r.api.ops('logActivities').length).toBeGreaterThanOrEqual(8);
  });

  it('signing in again during an offline session keeps it, whatever the server reports as running', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    r.api.replies.startTimer = offlineStart;
    await boot(r);
    await startSession(r);
    const tempId = r.controller.getState().timeEntryId;
    await vi.advanceTimersByTimeAsync(20_000);
    r.api.replies.getActiveTimer = { id: 'te-stale', elapsedSeconds: 57_600, project: PROJECT };
    r.controller.handleSignInSuccess({ token: 'token-2', user: ACCEPTED_USER });
    await settle();
    expect(r.controller.getState()).toMatchObject({
      timeEntryId: tempId,
      elapsedSeconds: 20,
      isTracking: true,
    });
  });

  it('sends project and task identifiers as the backend gave them', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [{ ...PROJECT, id: 42, tasks: [{ id: 7001, name: 'Build' }] }];
    r.api.replies.startTimer = offlineStart;
    await boot(r);
    r.online.value = false;
    await startSession(r);
    expect(r.api.ops('startTimer')[0]?.args.slice(0, 2)).toEqual([42, 7001]);
    r.controller.onToggleTimer();
    await settle();
    expect(r.offline.getQueuedSessions()[0]).toMatchObject({ projectId: 42, taskId: 7001 });
  });

  it('a sample whose post is under way when the page dies is still there for the next page', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    r.api.replies.logActivities = () => new Promise(() => {}); // never answers before the end
    await boot(r);
    await startSession(r);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(r.api.ops('logActivities')).toHaveLength(1);
    expect(r.offline.getPendingCount()).toBe(0); // not pending while its send is under way
    const next = rig({ store: r.store, signedIn: false });
    const kept = next.offline.getQueuedActivities();
    expect(kept).toHaveLength(1);
    expect(kept[0]?.idempotencyKey).toBe(
      (r.api.ops('logActivities')[0]?.args[2] as { idempotencyKey?: string }).idempotencyKey,
    );
  });

  it('a backend that does not answer holds neither the loop nor the stop', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    await startSession(r);
    r.api.replies.logActivities = () => new Promise(() => {});
    r.api.replies.stopTimer = () => new Promise(() => {});
    await vi.advanceTimersByTimeAsync(20_000);
    // every tick still did its work: four samples, twenty metrics calls
    expect(r.api.ops('logActivities')).toHaveLength(4);
    expect(r.core.count('get_tracker_metrics')).toBeGreaterThanOrEqual(20);
    r.controller.onToggleTimer();
    await settle();
    expect(r.controller.getState()).toMatchObject({ isTracking: false, toggleBusy: false });
    expect(r.offline.getPendingStops()).toEqual([]); // under way, not yet failed
    expect(makeRig({ store: r.store, signedIn: false }).offline.getPendingStops()).toHaveLength(1);
  });

  it('a start that passed its deadline asks once more with the same key before running offline', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    let asked = 0;
    // the first ask gives up at its deadline; the backend has the entry by the second
    r.api.replies.startTimer = async () => {
      asked += 1;
      if (asked > 1) return { success: true, data: { id: 'te-slow' } };
      await new Promise((resolve) => setTimeout(resolve, 15_000));
      return offlineStart;
    };
    await boot(r);
    r.controller.onToggleTimer();
    await vi.advanceTimersByTimeAsync(15_000);
    await settle();
    expect(r.controller.getState()).toMatchObject({ isTracking: true, timeEntryId: 'te-slow' });
    const keys = r.api
      .ops('startTimer')
      .map((c) => (c.args[3] as { idempotencyKey?: string }).idempotencyKey);
    expect(keys).toHaveLength(2);
    expect(keys[0]).toBe(keys[1]);
  });

  it('a start whose reply was lost asks once more with the same key and gets the entry back', async () => {
    const r = rig();
    r.api.replies.fetchProjects = [PROJECT];
    let asked = 0;
    r.api.replies.startTimer = () => (++asked === 1 ? offlineStart : { success: true, data: { id: 'te-1' } });
    await boot(r);
    await startSession(r);
    expect(r.controller.getState().timeEntryId).toBe('te-1');
    const [a, b] = r.api
      .ops('startTimer')
      .map((c) => (c.args[3] as { idempotencyKey?: string }).idempotencyKey);
    expect(a).toBeDefined();
    expect(a).toBe(b);
  });
});

// Starting, screenshots and samples come in a chunk of their own, fetched after the first
// restore or when first used: a late or failed fetch must neither start twice nor lose a record.
describe('the later work arrives on demand', () => {
  function heldWork() {
    const waiting: Array<{ resolve: (m: SessionWork) => void; reject: (e: unknown) => void }> = [];
    let asked = 0;
    return {
      load: () => {
        asked += 1;
        return new Promise<SessionWork>((resolve, reject) => waiting.push({ resolve, reject }));
      },
      asked: () => asked,
      release: async () => waiting.shift()?.resolve(await import('./session-work')),
      fail: () => waiting.shift()?.reject(new TypeError('Failed to fetch dynamically imported module')),
    };
  }

  it('is asked for after the first restore; presses while it is on its way start one session', async () => {
    const work = heldWork();
    const r = rig({ deps: { loadSessionWork: work.load } });
    r.api.replies.fetchProjects = [PROJECT];
    await boot(r);
    expect(work.asked()).toBe(1);
    r.controller.onToggleTimer();
    r.controller.onToggleTimer();
    await settle();
    expect(r.controller.getState()).toMatchObject({ isTracking: false, toggleBusy: true });
    expect(r.core.count('start_timer')).toBe(0);
    await work.release();
    await settle();
    r.controller.onToggleTimer(); // a stop now: the first press's session is the only one
    await settle();
    expect(r.core.count('start_timer')).toBe(1);
    expect(r.api.ops('startTimer')).toHaveLength(1);
    expect(r.api.ops('stopTimer')).toHaveLength(1);
    expect(work.asked()).toBe(1);
  });

  it('a fetch that fails starts nothing and says so; the next press asks again, and its offline session is stored at once', async () => {
    const work = heldWork();
    const r = rig({ deps: { loadSessionWork: work.load } });
    r.api.replies.fetchProjects = [PROJECT];
    r.api.replies.startTimer = { success: false, offline: true };
    await boot(r);
    work.fail(); // the fetch after the restore
    await settle();
    r.controller.onToggleTimer();
    await settle();
    expect(work.asked()).toBe(2);
    work.fail();
    await settle();
    expect(r.controller.getState()).toMatchObject({ isTracking: false, toggleBusy: false });
    expect(r.controller.getState().startError).toMatch(/^Could not start the timer: .*dynamically imported/);
    expect(r.core.count('start_timer')).toBe(0);

    // The running offline session is in the store from the moment the window shows it running.
    const storedWhenRunning: Array<string | null> = [];
    r.controller.subscribe((s) => {
      if (s.isTracking && storedWhenRunning.length === 0) {
        storedWhenRunning.push(r.store.getItem('crewloom_offline_open_session'));
      }
    });
    r.controller.onToggleTimer();
    await settle();
    expect(work.asked()).toBe(3);
    await work.release();
    await settle();
    const id = r.controller.getState().timeEntryId;
    expect(id).toMatch(/^offline_session_/);
    expect(JSON.parse(storedWhenRunning[0] ?? 'null')).toMatchObject({ tempId: id });
    expect(r.controller.getState().startError).toBe('');
  });

  it('a restored session is stopped and recorded even when the work cannot be fetched at all', async () => {
    const r = rig({
      deps: {
        loadSessionWork: () => Promise.reject(new TypeError('Failed to fetch dynamically imported module')),
      },
    });
    r.api.replies.fetchProjects = [PROJECT];
    r.api.replies.getActiveTimer = { id: 'entry-1', elapsedSeconds: 35, project: PROJECT };
    r.api.replies.stopTimer = { success: true };
    await boot(r);
    expect(r.controller.getState()).toMatchObject({ isTracking: true, timeEntryId: 'entry-1' });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(r.controller.getState().elapsedSeconds).toBe(45);
    await expect(r.controller.manualCapture()).resolves.toMatchObject({ kind: 'failed' });
    r.controller.onToggleTimer();
    await settle();
    expect(r.api.ops('stopTimer').map((c) => c.args[1])).toEqual(['entry-1']);
    expect(r.controller.getState()).toMatchObject({ isTracking: false, timeEntryId: null });
    expect(r.offline.getPendingCount()).toBe(0);
    expect(r.warnings.some((w) => w.includes('dynamically imported'))).toBe(true);
  });
});
