import { loadCore } from './shell';

export interface ActivityMetrics {
  is_tracking: boolean;
  elapsed_seconds: number;
  idle_seconds: number;
  mouse_events_count: number;
  keyboard_events_count: number;
  activity_score: number;
}

export interface ActiveWindowInfo {
  app_name: string;
  title: string;
  process_id: number;
}

export interface CapturedScreenResult {
  base64_image: string;
  width?: number;
  height?: number;
  is_blurred: boolean;
  /**
   * Set only on the stand-in picture drawn when the core could not capture: why it could not.
   * Never sent anywhere (not enumerable); the window uses it to say that a snapshot failed.
   */
  failure?: string;
}

/** What the tray's session line and its Start/Stop Tracking item show (`update_tray_menu`). */
export interface TrayMenuReport {
  /** A session runs: the item reads "Stop Tracking" and the line names project and task. */
  tracking: boolean;
  /** The chosen project's name, "" when none. */
  project: string;
  /** The chosen task's name, "" when none. */
  task: string;
  /** The window's start/stop button takes a press now; the tray's item is enabled with it. */
  canToggle: boolean;
}

export type InvokeFn = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface NativeBridgeOptions {
  invoke?: InvokeFn;
  now?: () => number;
  random?: () => number;
  openWindow?: (url: string, target: string, features: string) => unknown;
  createCanvas?: () => HTMLCanvasElement;
  logger?: Pick<Console, 'warn'>;
}

export interface NativeBridgeApi {
  startTimer(intervalSeconds: number, baseElapsedSeconds?: number): Promise<void>;
  stopTimer(): Promise<number>;
  getTrackerMetrics(): Promise<ActivityMetrics>;
  snapshotInterval(): Promise<[number, number]>;
  getActiveApp(): Promise<ActiveWindowInfo>;
  takeScreenshot(shouldBlur: boolean): Promise<CapturedScreenResult>;
  openExternalUrl(url: string): Promise<void>;
  /**
   * Whole seconds since the user's last input of any kind (keys, buttons, pointer motion,
   * scrolling), as the system counts it. `null` when that is unknown: in a plain browser, or
   * when the core cannot tell (e.g. a display without an idle counter) — never a made-up 0.
   */
  getIdleSeconds(): Promise<number | null>;
  /**
   * Brings the window to the user: shown, unminimised, raised and focused, or flagged as
   * wanting attention where the desktop keeps the focus elsewhere. Without the shell it does
   * nothing; it never rejects.
   */
  requestAttention(): Promise<void>;
  /**
   * One line naming what this desktop session does not let the core measure (some applications
   * only, or nothing at all); '' when everything is measured, without the shell, or from a core
   * that does not say. It never rejects.
   */
  getCapabilityNotice(): Promise<string>;
  /**
   * Shows the session in the tray's menu. True when the core took it; false without the shell
   * or when the core refused (nothing changed there). It never rejects.
   */
  updateTrayMenu(report: TrayMenuReport): Promise<boolean>;
  /**
   * A copy of the capture `url` (one that `takeScreenshot` returned lately) cut by the core to
   * fill a box of `width` × `height` device pixels: `url` itself when the capture is no larger,
   * null when the core cannot make one (without the shell, or the capture is no longer kept),
   * and the window then cuts its own. It never rejects.
   */
  previewScreenshot(url: string, width: number, height: number): Promise<string | null>;
}

/** How many of a capture's last characters name it to the core (with its length). */
const PREVIEW_TAIL = 64;

export const PLACEHOLDER_APP: Readonly<ActiveWindowInfo> = Object.freeze({
  app_name: 'Visual Studio Code',
  title: 'payment.service.ts \u2014 crewloom-os',
  process_id: 8421,
});

/** The words of the core's refusal where a desktop session does not let it measure something. */
const NOT_MEASURED = 'is not measured in this session';

/** The active window where the session does not let the core see it: nothing is recorded. */
export const UNMEASURED_APP: Readonly<ActiveWindowInfo> = Object.freeze({
  app_name: '',
  title: '',
  process_id: 0,
});

export const PLACEHOLDER_WIDTH = 640;
export const PLACEHOLDER_HEIGHT = 360;

let placeholderCode: Promise<typeof import('./placeholder')> | null = null;

/**
 * The stand-in screenshot's code: needed only where no core captures the screen, so it is not
 * part of the first page's script. A plain browser fetches it ahead of need, since the page
 * may have lost its network by the time it captures.
 */
export function preloadPlaceholder(): Promise<typeof import('./placeholder')> {
  const loading = (placeholderCode ??= import('./placeholder'));
  loading.catch(() => {
    if (placeholderCode === loading) placeholderCode = null; // a later capture tries again
  });
  return loading;
}

/** Whole seconds, never negative; anything that is not a finite number counts as 0. */
function wholeNonNegative(value: number): number {
  return Number.isFinite(value) ? Math.max(0, Math.floor(value)) : 0;
}

/** The core rejects with its error text; anything else is described as well as it can be. */
function errorText(error: unknown): string {
  if (typeof error === 'string' && error.trim() !== '') return error;
  if (error instanceof Error && error.message.trim() !== '') return error.message;
  return 'The screen could not be captured.';
}

async function defaultInvoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
  const core = await loadCore();
  return core.invoke(cmd, args);
}

export function createNativeBridge(options: NativeBridgeOptions = {}): NativeBridgeApi {
  const invoke = options.invoke ?? defaultInvoke;
  const now = options.now ?? (() => Date.now());
  const random = options.random ?? (() => Math.random());
  const openWindow =
    options.openWindow ??
    ((url: string, target: string, features: string) => window.open(url, target, features));
  const createCanvas = options.createCanvas ?? (() => document.createElement('canvas'));
  const logger = options.logger ?? console;

  // The simulated timer, touched only by fallbacks.
  const sim = { running: false, startInstant: 0, mouse: 0, keyboard: 0 };

  const call = async (
    cmd: string,
    args?: Record<string, unknown>,
  ): Promise<{ ok: true; value: unknown } | { ok: false; error: unknown }> => {
    try {
      return { ok: true, value: await invoke(cmd, args) };
    } catch (error) {
      return { ok: false, error };
    }
  };

  const simulatedElapsed = (): number => Math.max(0, Math.floor((now() - sim.startInstant) / 1000));

  const placeholder = async (shouldBlur: boolean, failure: string): Promise<CapturedScreenResult> => {
    let image = '';
    try {
      const { drawPlaceholderScreenshot } = await preloadPlaceholder();
      image = drawPlaceholderScreenshot(createCanvas(), shouldBlur);
    } catch {
      // No canvas at all (not a browser): the caller still gets a record, just without pixels.
    }
    const result: CapturedScreenResult = { base64_image: image, is_blurred: shouldBlur };
    // Not enumerable: the record keeps the core's form wherever it is copied, compared or stored.
    Object.defineProperty(result, 'failure', { value: failure, enumerable: false });
    return result;
  };

  return {
    async startTimer(intervalSeconds, baseElapsedSeconds = 0) {
      const base = wholeNonNegative(baseElapsedSeconds);
      const result = await call('start_timer', { intervalSeconds, baseElapsedSeconds: base });
      if (result.ok) return;
      sim.running = true;
      sim.startInstant = now() - base * 1000;
      sim.mouse = 0;
      sim.keyboard = 0;
    },

    async stopTimer() {
      const result = await call('stop_timer');
      if (result.ok) return result.value as number;
      // A stop without a simulated start has nothing to count (the start instant is not a real one).
      const elapsed = sim.running ? simulatedElapsed() : 0;
      sim.running = false;
      return elapsed;
    },

    async getTrackerMetrics() {
      const result = await call('get_tracker_metrics');
      if (result.ok) return result.value as ActivityMetrics;
      return {
        is_tracking: sim.running,
        elapsed_seconds: sim.running ? simulatedElapsed() : 0,
        idle_seconds: 0,
        mouse_events_count: sim.mouse,
        keyboard_events_count: sim.keyboard,
        activity_score: sim.running ? 70 + Math.min(24, Math.floor(random() * 25)) : 0,
      };
    },

    async snapshotInterval() {
      const result = await call('snapshot_interval');
      if (result.ok) return result.value as [number, number];
      return [0, 0];
    },

    async getActiveApp() {
      const result = await call('get_active_app');
      if (result.ok) return result.value as ActiveWindowInfo;
      // The core says this desktop session keeps the active window from it: no window to show
      // and no sample to send, rather than the stand-in's made-up one.
      if (errorText(result.error).includes(NOT_MEASURED)) return { ...UNMEASURED_APP };
      return { ...PLACEHOLDER_APP };
    },

    async takeScreenshot(shouldBlur) {
      const result = await call('take_screenshot', { shouldBlur });
      if (result.ok) {
        const record = result.value as Partial<CapturedScreenResult> | null;
        if (record && typeof record.base64_image === 'string' && record.base64_image !== '') {
          return record as CapturedScreenResult;
        }
        return placeholder(shouldBlur, 'The screen capture came back empty.');
      }
      const reason = errorText(result.error);
      // A session that keeps the screen from the core: no picture at all, so nothing is sent
      // as if it had been taken (the stand-in stands for a capture that went wrong).
      if (reason.includes(NOT_MEASURED)) {
        const none: CapturedScreenResult = { base64_image: '', is_blurred: shouldBlur };
        Object.defineProperty(none, 'failure', { value: reason, enumerable: false });
        return none;
      }
      logger.warn('[Native Tracker] Native screen capture failed, using the placeholder:', result.error);
      return placeholder(shouldBlur, reason);
    },

    async getIdleSeconds() {
      const result = await call('get_idle_seconds');
      if (!result.ok) return null;
      const seconds = result.value;
      // Anything but a whole non-negative number is not an answer the core gives: unknown.
      return typeof seconds === 'number' && Number.isSafeInteger(seconds) && seconds >= 0 ? seconds : null;
    },

    async requestAttention() {
      // Without the shell, or with a core that cannot reach its window, there is nothing to do.
      await call('request_attention');
    },

    async getCapabilityNotice() {
      const result = await call('get_capability_report');
      const notice = result.ok ? (result.value as { notice?: unknown } | null)?.notice : undefined;
      return typeof notice === 'string' ? notice.slice(0, 300) : '';
    },

    async previewScreenshot(url, width, height) {
      // The core keeps its latest captures: the page names one instead of sending it back.
      const result = await call('preview_screenshot', {
        length: url.length,
        tail: url.slice(-PREVIEW_TAIL),
        width: Math.round(width),
        height: Math.round(height),
      });
      if (!result.ok) return null;
      if (result.value === null) return url;
      const copy = result.value;
      return typeof copy === 'string' && copy.startsWith('data:image/jpeg;base64,') ? copy : null;
    },

    async updateTrayMenu(report) {
      const { tracking, project, task, canToggle } = report;
      return (await call('update_tray_menu', { tracking, project, task, canToggle })).ok;
    },

    async openExternalUrl(url) {
      const result = await call('open_external_url', { url });
      if (result.ok) return;
      try {
        openWindow(url, '_blank', 'noopener,noreferrer');
      } catch {
        // A blocked pop-up is not the caller's error either.
      }
    },
  };
}

/** The UI layer's one bridge to the native core. */
export const NativeBridge: NativeBridgeApi = createNativeBridge();
