import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createNativeBridge, PLACEHOLDER_APP, type InvokeFn } from './native-bridge';
import { SHELL_MARK } from './relay';

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-03-01T09:00:00.000Z') });
  document.documentElement.removeAttribute(SHELL_MARK);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('without the core (plain browser)', () => {
  it('simulates a timer: start(180, 65), ten seconds later 75 elapsed; stop returns 75', async () => {
    const bridge = createNativeBridge();
    await bridge.startTimer(180, 65);
    vi.advanceTimersByTime(10_000);
    const metrics = await bridge.getTrackerMetrics();
    expect(metrics).toMatchObject({
      is_tracking: true,
      elapsed_seconds: 75,
      idle_seconds: 0,
      mouse_events_count: 0,
      keyboard_events_count: 0,
    });
    expect(metrics.activity_score).toBeGreaterThanOrEqual(70);
    expect(metrics.activity_score).toBeLessThanOrEqual(94);
    expect(Number.isInteger(metrics.activity_score)).toBe(true);
    await expect(bridge.stopTimer()).resolves.toBe(75);
    await expect(bridge.getTrackerMetrics()).resolves.toMatchObject({
      is_tracking: false,
      elapsed_seconds: 0,
    });
  });

  it.each([
    [-5.7, 3],
    [12.9, 15],
    [0, 3],
    [Number.NaN, 3],
  ])('base %s counts from its whole non-negative part (3 s later: %s)', async (base, expected) => {
    const bridge = createNativeBridge();
    await bridge.startTimer(60, base);
    vi.advanceTimersByTime(3_999);
    await expect(bridge.getTrackerMetrics()).resolves.toMatchObject({ elapsed_seconds: expected });
    await expect(bridge.stopTimer()).resolves.toBe(expected);
  });

  it('before any start the metrics are all zero and not tracking', async () => {
    const metrics = await createNativeBridge().getTrackerMetrics();
    expect(metrics).toEqual({
      is_tracking: false,
      elapsed_seconds: 0,
      idle_seconds: 0,
      mouse_events_count: 0,
      keyboard_events_count: 0,
      activity_score: 0,
    });
  });

  it.each([
    [0, 70],
    [0.5, 82],
    [0.999_999, 94],
  ])('a random draw of %s gives the score %s', async (draw, score) => {
    const bridge = createNativeBridge({ random: () => draw });
    await bridge.startTimer(60);
    await expect(bridge.getTrackerMetrics()).resolves.toMatchObject({ activity_score: score });
  });

  it('snapshotInterval is (0, 0) before, during and after a session', async () => {
    const bridge = createNativeBridge();
    await expect(bridge.snapshotInterval()).resolves.toEqual([0, 0]);
    await bridge.startTimer(60);
    vi.advanceTimersByTime(30_000);
    await expect(bridge.snapshotInterval()).resolves.toEqual([0, 0]);
    await bridge.stopTimer();
    await expect(bridge.snapshotInterval()).resolves.toEqual([0, 0]);
  });

  it('getActiveApp gives the placeholder application', async () => {
    const app = await createNativeBridge().getActiveApp();
    expect(app).toEqual({
      app_name: 'Visual Studio Code',
      title: 'payment.service.ts — crewloom-os',
      process_id: 8421,
    });
    expect(app.title.charCodeAt(19)).toBe(0x2014);
  });

  it('getIdleSeconds is null (unknown), not 0, and requestAttention does nothing', async () => {
    const bridge = createNativeBridge();
    await expect(bridge.getIdleSeconds()).resolves.toBeNull();
    await expect(
      bridge.updateTrayMenu({ tracking: false, project: '', task: '', canToggle: true }),
    ).resolves.toBe(false);
    const open = vi.spyOn(window, 'open');
    const focus = vi.spyOn(window, 'focus');
    await expect(bridge.requestAttention()).resolves.toBeUndefined();
    expect(open).not.toHaveBeenCalled();
    expect(focus).not.toHaveBeenCalled();
  });

  it('openExternalUrl opens a new window with neither opener nor referrer', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await createNativeBridge().openExternalUrl('https://pendula.app/help/');
    expect(open).toHaveBeenCalledExactlyOnceWith(
      'https://pendula.app/help/',
      '_blank',
      'noopener,noreferrer',
    );
  });
});

describe('with the core', () => {
  function recordingInvoke(answers: Record<string, () => unknown>) {
    const calls: Array<[string, Record<string, unknown> | undefined]> = [];
    const invoke: InvokeFn = async (cmd, args) => {
      calls.push([cmd, args]);
      const answer = answers[cmd];
      if (!answer) throw new Error(`unknown command ${cmd}`);
      return answer();
    };
    return { invoke, calls };
  }

  it('sends each command with its arguments and hands results back unchanged', async () => {
    const metrics = {
      is_tracking: true,
      elapsed_seconds: 12,
      idle_seconds: 3,
      mouse_events_count: 4,
      keyboard_events_count: 5,
      activity_score: 33,
    };
    const app = { app_name: 'Terminal', title: 'bash', process_id: 77 };
    const shot = { base64_image: 'data:image/jpeg;base64,AAAA', width: 1920, height: 1080, is_blurred: true };
    const { invoke, calls } = recordingInvoke({
      start_timer: () => null,
      stop_timer: () => 4321,
      get_tracker_metrics: () => metrics,
      snapshot_interval: () => [12, 40],
      get_active_app: () => app,
      take_screenshot: () => shot,
      open_external_url: () => null,
    });
    const open = vi.spyOn(window, 'open');
    const bridge = createNativeBridge({ invoke });
    await bridge.startTimer(180, 65.9);
    await expect(bridge.getTrackerMetrics()).resolves.toEqual(metrics);
    await expect(bridge.snapshotInterval()).resolves.toEqual([12, 40]);
    await expect(bridge.getActiveApp()).resolves.toEqual(app);
    await expect(bridge.takeScreenshot(true)).resolves.toEqual(shot);
    await bridge.openExternalUrl('https://pendula.app/terms/');
    await expect(bridge.stopTimer()).resolves.toBe(4321);
    expect(calls).toEqual([
      ['start_timer', { intervalSeconds: 180, baseElapsedSeconds: 65 }],
      ['get_tracker_metrics', undefined],
      ['snapshot_interval', undefined],
      ['get_active_app', undefined],
      ['take_screenshot', { shouldBlur: true }],
      ['open_external_url', { url: 'https://pendula.app/terms/' }],
      ['stop_timer', undefined],
    ]);
    expect(open).not.toHaveBeenCalled();
  });

  it('a failing command falls back for that call only and never raises', async () => {
    let failApp = true;
    const { invoke } = recordingInvoke({
      get_active_app: () => {
        if (failApp) throw new Error('watcher broke');
        return { app_name: 'Files', title: 'Home', process_id: 5 };
      },
      get_tracker_metrics: () => ({ is_tracking: false }),
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const bridge = createNativeBridge({ invoke });
    await expect(bridge.getActiveApp()).resolves.toEqual(PLACEHOLDER_APP);
    failApp = false;
    await expect(bridge.getActiveApp()).resolves.toEqual({ app_name: 'Files', title: 'Home', process_id: 5 });
    // start_timer is unknown to this core: the simulated timer runs, metrics still come from the core
    await bridge.startTimer(60, 10);
    await expect(bridge.getTrackerMetrics()).resolves.toEqual({ is_tracking: false });
    expect(warn).not.toHaveBeenCalled();
  });

  it('getActiveApp gives no window (not the stand-in) where the session keeps it from the core', async () => {
    const answers: Array<() => unknown> = [
      () => {
        throw new Error('the active window is not measured in this session: no public interface on GNOME');
      },
      () => {
        throw new Error('cannot open display');
      },
    ];
    let next = 0;
    const { invoke } = recordingInvoke({ get_active_app: () => answers[next++]!() });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const bridge = createNativeBridge({ invoke });
    await expect(bridge.getActiveApp()).resolves.toEqual({ app_name: '', title: '', process_id: 0 });
    await expect(bridge.getActiveApp()).resolves.toEqual(PLACEHOLDER_APP);
    warn.mockRestore();
  });

  it("getCapabilityNotice is the core's one line, and '' for anything else", async () => {
    const line = 'Not measured in this session: the active window (no public interface on GNOME).';
    const answers: Array<() => unknown> = [
      () => ({ session: 'gnome', notice: line }),
      () => ({ session: 'x11', notice: '' }),
      () => ({ session: 'wlroots', notice: 'x'.repeat(1000) }),
      () => {
        throw new Error('unknown command');
      },
      () => null,
      () => ({ notice: 7 }),
      () => 'Partly measured',
    ];
    let next = 0;
    const { invoke, calls } = recordingInvoke({ get_capability_report: () => answers[next++]!() });
    const bridge = createNativeBridge({ invoke });
    const seen: string[] = [];
    for (let i = 0; i < answers.length; i += 1) seen.push(await bridge.getCapabilityNotice());
    expect(seen).toEqual([line, '', 'x'.repeat(300), '', '', '', '']);
    expect(calls.every(([cmd]) => cmd === 'get_capability_report')).toBe(true);
    await expect(createNativeBridge().getCapabilityNotice()).resolves.toBe('');
  });

  it("previewScreenshot names the capture by its length and end, and hands back the core's copy", async () => {
    const capture = 'data:image/jpeg;base64,' + 'A'.repeat(1000) + 'Zm9vYmFy/9k=';
    const copy = 'data:image/jpeg;base64,/9j/small';
    const answers: Array<() => unknown> = [
      () => copy,
      () => null, // no larger than the box: the capture is its own preview
      () => {
        throw new Error('no recent capture has that name');
      },
      () => 'data:image/png;base64,iVBOR',
      () => ({ base64_image: copy }),
    ];
    let next = 0;
    const { invoke, calls } = recordingInvoke({ preview_screenshot: () => answers[next++]!() });
    const bridge = createNativeBridge({ invoke });
    const seen: Array<string | null> = [];
    for (let i = 0; i < answers.length; i += 1)
      seen.push(await bridge.previewScreenshot(capture, 308.4, 173.6));
    expect(seen).toEqual([copy, capture, null, null, null]);
    expect(calls[0]).toEqual([
      'preview_screenshot',
      { length: capture.length, tail: capture.slice(-64), width: 308, height: 174 },
    ]);
    await expect(createNativeBridge().previewScreenshot(capture, 308, 174)).resolves.toBeNull();
  });

  it("getIdleSeconds hands back the core's whole seconds, 0 included", async () => {
    const answers = [0, 1, 299, 300, 86_400, Number.MAX_SAFE_INTEGER];
    let next = 0;
    const { invoke, calls } = recordingInvoke({ get_idle_seconds: () => answers[next++] });
    const bridge = createNativeBridge({ invoke });
    for (const seconds of answers) {
      await expect(bridge.getIdleSeconds()).resolves.toBe(seconds);
    }
    expect(calls).toEqual(answers.map(() => ['get_idle_seconds', undefined]));
  });

  it('getIdleSeconds is null when the core cannot tell or answers something else', async () => {
    const answers: Array<() => unknown> = [
      () => {
        throw new Error('idle time is not available on this display');
      },
      () => null,
      () => '12',
      () => -1,
      () => 1.5,
      () => Number.NaN,
      () => ({ idle_seconds: 3 }),
      () => 2 ** 64,
    ];
    let next = 0;
    const { invoke } = recordingInvoke({ get_idle_seconds: () => answers[next++]!() });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const bridge = createNativeBridge({ invoke });
    for (let i = 0; i < answers.length; i++) {
      await expect(bridge.getIdleSeconds()).resolves.toBeNull();
    }
    expect(next).toBe(answers.length);
    expect(warn).not.toHaveBeenCalled();
  });

  it('updateTrayMenu sends exactly the four keys and says whether the core took them', async () => {
    let fail = false;
    const { invoke, calls } = recordingInvoke({
      update_tray_menu: () => {
        if (fail) throw new Error('invalid args `canToggle` for command `update_tray_menu`');
        return null;
      },
    });
    const bridge = createNativeBridge({ invoke });
    const report = { tracking: true, project: 'Atlas', task: 'Design', canToggle: true };
    await expect(bridge.updateTrayMenu({ ...report, extra: 1 } as typeof report)).resolves.toBe(true);
    fail = true;
    await expect(bridge.updateTrayMenu(report)).resolves.toBe(false);
    expect(calls).toEqual([
      ['update_tray_menu', report],
      ['update_tray_menu', report],
    ]);
  });

  it('requestAttention asks the core once per call and never rejects', async () => {
    let fail = false;
    const { invoke, calls } = recordingInvoke({
      request_attention: () => {
        if (fail) throw new Error('the main window is not open');
        return null;
      },
    });
    const bridge = createNativeBridge({ invoke });
    await expect(bridge.requestAttention()).resolves.toBeUndefined();
    fail = true;
    await expect(bridge.requestAttention()).resolves.toBeUndefined();
    expect(calls).toEqual([
      ['request_attention', undefined],
      ['request_attention', undefined],
    ]);
  });

  it('a screen the session keeps from the core gives no picture, not the stand-in', async () => {
    const reason = 'the screen is not measured in this session: no screenshot portal';
    const { invoke } = recordingInvoke({
      take_screenshot: () => {
        throw new Error(reason);
      },
    });
    const bridge = createNativeBridge({ invoke, logger: { warn: () => undefined } });
    const shot = await bridge.takeScreenshot(true);
    expect(shot).toEqual({ base64_image: '', is_blurred: true });
    expect(shot.failure).toBe(reason);
  });

  it('a capture error writes the warning; an empty image does not', async () => {
    let mode: 'error' | 'empty' = 'error';
    const { invoke } = recordingInvoke({
      take_screenshot: () => {
        if (mode === 'error') throw new Error('capture tool missing');
        return { base64_image: '', width: 0, height: 0, is_blurred: false };
      },
    });
    const warnings: unknown[][] = [];
    const bridge = createNativeBridge({ invoke, logger: { warn: (...a: unknown[]) => warnings.push(a) } });
    const failed = await bridge.takeScreenshot(false);
    expect(failed.is_blurred).toBe(false);
    expect(warnings).toHaveLength(1);
    expect(String(warnings[0]?.[0])).toMatch(/native screen capture failed/i);
    expect(String(warnings[0]?.[1])).toContain('capture tool missing');
    mode = 'empty';
    const empty = await bridge.takeScreenshot(true);
    expect(empty.is_blurred).toBe(true);
    expect(Object.keys(empty).sort()).toEqual(['base64_image', 'is_blurred']);
    expect(warnings).toHaveLength(1);
  });
});
