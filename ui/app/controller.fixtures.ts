// In-memory parts for driving the session controller under fake timers: a core behind the real
// NativeBridge client (the seam is the command invocation), a recording backend client, and the
// real OfflineSync over an in-memory store.
import { MemoryStore } from '../api/client';
import { createNativeBridge } from '../bridge/native-bridge';
import { OfflineSync } from '../offline/offline-sync';
import {
  SessionController,
  type ControllerApi,
  type ControllerDeps,
  type ControllerOfflineSync,
} from './controller';
import * as sessionWork from './session-work';

export interface CoreCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
  at: number;
}

/** A native core in memory: a session clock, input counts the test moves, a frontmost app. */
export class MemoryCore {
  calls: CoreCall[] = [];
  running = false;
  startedAt = 0;
  mouse = 0;
  keys = 0;
  snapshotMouse = 0;
  snapshotKeys = 0;
  appName = 'Visual Studio Code';
  title = 'main.ts';
  /** When set, the next get_tracker_metrics answers only after this many milliseconds. */
  slowMetricsOnceMs = 0;
  /** When set, start_timer answers after this many milliseconds. */
  startDelayMs = 0;
  /** When set, take_screenshot answers after this many milliseconds. */
  shotDelayMs = 0;
  /** When set, take_screenshot fails with this text, as the core does. */
  shotError: string | null = null;
  /** When set, get_active_app answers after this many milliseconds. */
  appDelayMs = 0;
  /** The last input of any kind, as the desktop's idle counter sees it. */
  lastInputAt: number;
  /** A desktop without an idle counter: get_idle_seconds fails. */
  idleUnknown = false;

  constructor(private readonly now: () => number) {
    this.lastInputAt = now();
  }

  /** Pointer motion or scrolling: no counted event, but the user is there. */
  motion(): void {
    this.lastInputAt = this.now();
  }

  /** Counts input events as the input tap would. */
  input(mouse: number, keys = 0): void {
    this.lastInputAt = this.now();
    this.mouse += mouse;
    this.keys += keys;
    this.snapshotMouse += mouse;
    this.snapshotKeys += keys;
  }

  count(cmd: string): number {
    return this.calls.filter((call) => call.cmd === cmd).length;
  }

  invoke = async (cmd: string, args?: Record<string, unknown>): Promise<unknown> => {
    this.calls.push({ cmd, args, at: this.now() });
    const elapsed = () => (this.running ? Math.floor((this.now() - this.startedAt) / 1000) : 0);
    switch (cmd) {
      case 'start_timer': {
        if (this.startDelayMs) await new Promise((r) => setTimeout(r, this.startDelayMs));
        this.running = true;
        this.startedAt = this.now() - Number(args?.baseElapsedSeconds ?? 0) * 1000;
        this.mouse = this.keys = this.snapshotMouse = this.snapshotKeys = 0;
        return null;
      }
      case 'stop_timer': {
        const total = elapsed();
        this.running = false;
        return total;
      }
      case 'get_tracker_metrics': {
        if (this.slowMetricsOnceMs) {
          const wait = this.slowMetricsOnceMs;
          this.slowMetricsOnceMs = 0;
          await new Promise((r) => setTimeout(r, wait));
        }
        return {
          is_tracking: this.running,
          elapsed_seconds: elapsed(),
          idle_seconds: 0,
          mouse_events_count: this.mouse,
          keyboard_events_count: this.keys,
          activity_score: this.running ? 80 : 0,
        };
      }
      case 'snapshot_interval': {
        const pair = [this.snapshotMouse, this.snapshotKeys];
        this.snapshotMouse = this.snapshotKeys = 0;
        return pair;
      }
      case 'get_active_app':
        if (this.appDelayMs) await new Promise((r) => setTimeout(r, this.appDelayMs));
        return { app_name: this.appName, title: this.title, process_id: 42 };
      case 'get_idle_seconds':
        if (this.idleUnknown) throw new Error('idle time is not available on this display');
        return Math.floor((this.now() - this.lastInputAt) / 1000);
      case 'request_attention':
        return null;
      case 'take_screenshot':
        if (this.shotDelayMs) await new Promise((r) => setTimeout(r, this.shotDelayMs));
        if (this.shotError !== null) throw this.shotError;
        return {
          base64_image: `data:image/jpeg;base64,SHOT${this.count('take_screenshot')}`,
          width: 4,
          height: 3,
          is_blurred: Boolean(args?.shouldBlur),
        };
      default:
        throw new Error(`unknown command ${cmd}`);
    }
  };
}

export interface ApiCall {
  op: string;
  args: unknown[];
  at: number;
}

type Reply = unknown | ((...args: unknown[]) => unknown);

/** A backend client that records every call and answers from a table the test sets. */
export class RecordingApi implements ControllerApi {
  calls: ApiCall[] = [];
  replies: Record<string, Reply> = {
    fetchProjects: [],
    getActiveTimer: null,
    fetchRecentEntries: [],
    startTimer: { success: true, data: { id: 'entry-1' } },
    stopTimer: { success: true },
    sendHeartbeat: { success: true },
    logActivities: { success: true },
    logScreenshot: { success: true },
    acceptTerms: { termsAcceptedAt: '2026-01-01T00:00:00.000Z' },
    logManualTime: (entry: unknown) => ({
      success: true,
      data: { id: `manual-${JSON.stringify(entry).length}` },
    }),
  };

  constructor(private readonly now: () => number) {}

  ops(op: string): ApiCall[] {
    return this.calls.filter((call) => call.op === op);
  }

  private async answer(op: string, args: unknown[]): Promise<never> {
    this.calls.push({ op, args, at: this.now() });
    const reply = this.replies[op];
    const value = typeof reply === 'function' ? (reply as (...a: unknown[]) => unknown)(...args) : reply;
    return (await value) as never;
  }

  syncAuth(): void {
    this.calls.push({ op: 'syncAuth', args: [], at: this.now() });
  }
  fetchProjects = (...a: unknown[]) => this.answer('fetchProjects', a);
  getActiveTimer = (...a: unknown[]) => this.answer('getActiveTimer', a);
  fetchRecentEntries = (...a: unknown[]) => this.answer('fetchRecentEntries', a);
  startTimer = (...a: unknown[]) => this.answer('startTimer', a);
  stopTimer = (...a: unknown[]) => this.answer('stopTimer', a);
  sendHeartbeat = (...a: unknown[]) => this.answer('sendHeartbeat', a);
  logActivities = (...a: unknown[]) => this.answer('logActivities', a);
  logScreenshot = (...a: unknown[]) => this.answer('logScreenshot', a);
  acceptTerms = (...a: unknown[]) => this.answer('acceptTerms', a);
  logManualTime = (...a: unknown[]) => this.answer('logManualTime', a);
}

export const ACCEPTED_USER = {
  fullName: 'Ana Lopez',
  email: 'ana@example.com',
  termsAcceptedAt: '2026-01-01T00:00:00.000Z',
  privacyAcceptedAt: '2026-01-01T00:00:00.000Z',
  termsVersion: '2026.8',
};

export interface Rig {
  controller: SessionController;
  core: MemoryCore;
  api: RecordingApi;
  store: MemoryStore;
  offline: OfflineSync;
  online: { value: boolean };
  logs: string[];
  warnings: string[];
  emitScreenshotTick: () => void;
}

export interface RigOptions {
  signedIn?: boolean;
  user?: Record<string, unknown>;
  random?: () => number;
  inShell?: boolean;
  deps?: Partial<ControllerDeps>;
  /** Local-store values present before the controller is made. */
  storeValues?: Record<string, string>;
  /** The store of an earlier page (a reload, or the next launch after a crash). */
  store?: MemoryStore;
}

/** A controller on fake timers (vi.useFakeTimers must be active) with in-memory parts. */
export function makeRig(options: RigOptions = {}): Rig {
  const now = () => Date.now();
  const core = new MemoryCore(now);
  const api = new RecordingApi(now);
  const store = options.store ?? new MemoryStore();
  const online = { value: true };
  const logs: string[] = [];
  const warnings: string[] = [];
  const logger = {
    log: (...parts: unknown[]) => logs.push(parts.map(String).join(' ')),
    warn: (...parts: unknown[]) => warnings.push(parts.map(String).join(' ')),
  };
  const offline = new OfflineSync({ store, isOnline: () => online.value, logger });
  for (const [key, value] of Object.entries(options.storeValues ?? {})) store.setItem(key, value);
  if (options.signedIn !== false) {
    store.setItem('auth_token', 'token-1');
    store.setItem('auth_user', JSON.stringify(options.user ?? ACCEPTED_USER));
    store.setItem('auth_org', JSON.stringify({ id: 'org-1' }));
  }
  let tickHandler: (() => void) | null = null;
  const controller = new SessionController({
    api,
    // The real queue, with every durable path the controller uses.
    offline: offline as unknown as ControllerOfflineSync,
    bridge: createNativeBridge({ invoke: core.invoke, now, logger }),
    store,
    now,
    random: options.random ?? (() => 0.5),
    logger,
    subscribeScreenshotTick:
      options.inShell === false
        ? undefined
        : async (handler) => {
            tickHandler = handler;
            return () => {
              tickHandler = null;
            };
          },
    // The later-fetched work as if it had arrived already; the tests of its arrival give their own.
    loadSessionWork: () => Promise.resolve(sessionWork),
    ...options.deps,
  });
  return {
    controller,
    core,
    api,
    store,
    offline,
    online,
    logs,
    warnings,
    emitScreenshotTick: () => tickHandler?.(),
  };
}
