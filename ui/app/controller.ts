// The tracking-session controller: every piece of state the main window shows and every
// decision about sessions, sign-in and consent. Plain TypeScript, no DOM rendering: the clock,
// timers, storage, page events, the backend client, the offline queue and the native bridge are
// handed in, so the whole behaviour runs under fake timers with in-memory parts.
import { currentLegalVersion, requiresLegalAcceptance } from '../auth/legal';
import { classifyApp } from './classify';
import {
  EMPTY_METRICS,
  type ActiveTimer,
  type ActiveWindowInfo,
  type ActivityMetrics,
  type Project,
  type SignInResult,
  type Task,
  type Theme,
  type TimeEntry,
  type UserRecord,
} from './records';
import type { ActivityRecord } from '../api/client';
import type { QueuedActivityBatch, QueuedScreenshot, QueuedSession } from '../offline/offline-sync';

export type { ActivityRecord, QueuedActivityBatch, QueuedScreenshot, QueuedSession };

// ---------------------------------------------------------------------------------------------
// The parts the controller talks to (structural, so the real modules and test doubles both fit).

export interface ControllerApi {
  syncAuth(): void;
  fetchProjects(): Promise<unknown[]>;
  getActiveTimer(): Promise<unknown>;
  fetchRecentEntries(): Promise<unknown[]>;
  startTimer(projectId: string | undefined, taskId: string | undefined, notes: string): Promise<unknown>;
  stopTimer(notes: string, timeEntryId?: string): Promise<unknown>;
  sendHeartbeat(timeEntryId: string): Promise<unknown>;
  logActivities(timeEntryId: string, activities: ActivityRecord[]): Promise<unknown>;
  logScreenshot(
    timeEntryId: string,
    image: string,
    activityScore: number,
    mouseEvents: number,
    keyboardEvents: number,
    isBlurred: boolean,
  ): Promise<unknown>;
  acceptTerms(version: string): Promise<unknown>;
}

export interface ControllerOfflineSync {
  isOnline(): boolean;
  getPendingCount(): number;
  flush(api: ControllerApi): Promise<unknown>;
  queueSession(session: QueuedSession): unknown;
  queueActivity(batch: QueuedActivityBatch): unknown;
  queueScreenshot(shot: QueuedScreenshot): unknown;
}

export interface ControllerBridge {
  startTimer(intervalSeconds: number, baseElapsedSeconds?: number): Promise<void>;
  stopTimer(): Promise<number>;
  getTrackerMetrics(): Promise<ActivityMetrics>;
  snapshotInterval(): Promise<[number, number]>;
  getActiveApp(): Promise<ActiveWindowInfo>;
  takeScreenshot(shouldBlur: boolean): Promise<{ base64_image?: string; is_blurred?: boolean }>;
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface Timers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** Something page events can be listened on (the window, the document). */
export interface EventSource {
  addEventListener(type: string, listener: () => void): void;
  removeEventListener(type: string, listener: () => void): void;
}

export interface ControllerDeps {
  api: ControllerApi;
  offline: ControllerOfflineSync;
  bridge: ControllerBridge;
  store: KeyValueStore;
  now?: () => number;
  random?: () => number;
  timers?: Timers;
  logger?: Pick<Console, 'log' | 'warn'>;
  /** The window: "online" and "focus". */
  windowEvents?: EventSource;
  /** The document: "visibilitychange"; `isVisible` tells whether the page is shown. */
  documentEvents?: EventSource;
  isVisible?: () => boolean;
  /** Receives the theme class; normally document.documentElement.classList. */
  themeTarget?: { add(name: string): void; remove(name: string): void };
  /** The page's own address; a callback address makes it the pending callback link. */
  pageAddress?: string;
  /** Subscribes to the core's "screenshot_tick" event; given only when the page runs in the shell. */
  subscribeScreenshotTick?: (handler: () => void) => Promise<() => void>;
}

// ---------------------------------------------------------------------------------------------
// State.

export interface ControllerState {
  theme: Theme;
  currentUser: UserRecord | null;
  projects: Project[];
  selectedProject: Project | null;
  selectedTask: Task | null;
  entries: TimeEntry[];
  isTracking: boolean;
  elapsedSeconds: number;
  notes: string;
  isBillable: boolean;
  timeEntryId: string | null;
  activeWindow: ActiveWindowInfo | null;
  screenshotUrl: string | null;
  isPrivacyMode: boolean;
  metrics: ActivityMetrics;
  preferencesOpen: boolean;
  idleDialogOpen: boolean;
  signInOpen: boolean;
  consentOpen: boolean;
  pendingStartAfterConsent: boolean;
  pendingCallbackUrl: string | null;
  startError: string;
  /** A start or stop is waiting for the core or the backend: the button takes no presses. */
  toggleBusy: boolean;
}

export const OFFLINE_ID_PREFIX = 'offline_session_';
export const IDLE_MINUTES = 5;
const IDLE_LIMIT_MS = IDLE_MINUTES * 60 * 1000;
const DISCARD_MS = 300 * 1000;
const TICK_MS = 1000;
const FLUSH_CHECK_MS = 15_000;
const FIRST_SHOT_DELAY_MS = 1500;
const DEFAULT_INTERVAL_MINS = 3;

const STORE = {
  theme: 'desktop_theme',
  token: 'auth_token',
  user: 'auth_user',
  org: 'auth_org',
} as const;

function nonEmpty(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

function asObject(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
}

function errorMessage(error: unknown): string | undefined {
  if (error instanceof Error) return nonEmpty(error.message);
  return nonEmpty(asObject(error)?.message);
}

function identifier(value: unknown): string | undefined {
  if (typeof value === 'string' && value !== '') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return undefined;
}

/** The interval of a project as the randomized check reads it: a number, else 3 minutes. */
function intervalMins(project: Project | null): number {
  const mins = project?.screenshotIntervalMins;
  return typeof mins === 'number' && Number.isFinite(mins) ? mins : DEFAULT_INTERVAL_MINS;
}

function readUser(store: KeyValueStore): UserRecord | null {
  try {
    const text = store.getItem(STORE.user);
    if (!text) return null;
    return asObject(JSON.parse(text)) as UserRecord | null;
  } catch {
    return null;
  }
}

function readTheme(store: KeyValueStore): Theme {
  try {
    return store.getItem(STORE.theme) === 'light' ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

function isCallbackAddress(address: string | undefined): boolean {
  if (!address) return false;
  try {
    return new URL(address).pathname.startsWith('/auth/callback');
  } catch {
    return false;
  }
}

type Listener = (state: ControllerState) => void;

export class SessionController {
  private state: ControllerState;
  private readonly listeners = new Set<Listener>();

  private readonly api: ControllerApi;
  private readonly offline: ControllerOfflineSync;
  private readonly bridge: ControllerBridge;
  private readonly store: KeyValueStore;
  private readonly now: () => number;
  private readonly random: () => number;
  private readonly timers: Timers;
  private readonly logger: Pick<Console, 'log' | 'warn'>;
  private readonly deps: ControllerDeps;

  // Timing values that are not shown.
  private elapsedAnchor = 0;
  private lastShotAt = 0;
  private nextShotDelay = 0;

  // The running loop, if any; a fresh object per set-up so a torn-down loop's late work is dropped.
  private loop: { handle: unknown; tick: number; busy: boolean } | null = null;
  private readonly onPageVisible = (): void => {
    if (!this.deps.isVisible || this.deps.isVisible()) this.refreshElapsed();
  };
  private readonly onWindowFocus = (): void => this.refreshElapsed();

  // Idle watch: the input counts seen last, whether input was ever seen in this session, when
  // it was seen last, and whether the dialog was already offered for the current quiet spell.
  private idle = { baseline: 0, seen: false, lastInputAt: 0, offered: false };

  private started = false;
  private firstRestore: Promise<void> = Promise.resolve();
  private disposed = false;
  private flushHandle: unknown = null;
  private readonly onOnline = (): void => this.flushCheck();
  private unlistenScreenshotTick: (() => void) | null = null;
  private readonly firstShotTimers = new Set<unknown>();

  constructor(deps: ControllerDeps) {
    this.deps = deps;
    this.api = deps.api;
    this.offline = deps.offline;
    this.bridge = deps.bridge;
    this.store = deps.store;
    this.now = deps.now ?? (() => Date.now());
    this.random = deps.random ?? (() => Math.random());
    this.timers = deps.timers ?? {
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    };
    this.logger = deps.logger ?? console;

    this.state = {
      theme: readTheme(deps.store),
      currentUser: readUser(deps.store),
      projects: [],
      selectedProject: null,
      selectedTask: null,
      entries: [],
      isTracking: false,
      elapsedSeconds: 0,
      notes: '',
      isBillable: true,
      timeEntryId: null,
      activeWindow: null,
      screenshotUrl: null,
      isPrivacyMode: false,
      metrics: { ...EMPTY_METRICS },
      preferencesOpen: false,
      idleDialogOpen: false,
      signInOpen: false,
      consentOpen: false,
      pendingStartAfterConsent: false,
      pendingCallbackUrl: isCallbackAddress(deps.pageAddress) ? (deps.pageAddress as string) : null,
      startError: '',
      toggleBusy: false,
    };
  }

  // -------------------------------------------------------------------------------------------
  // Store plumbing.

  getState(): ControllerState {
    return this.state;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<ControllerState>): void {
    const before = this.state;
    this.state = { ...before, ...patch };
    if (this.state.theme !== before.theme) this.applyTheme();
    if (this.state.currentUser !== before.currentUser) this.legalWatch();
    if (this.state.isTracking !== before.isTracking) {
      if (this.state.isTracking) this.setUpLoop();
      else this.tearDownLoop();
    }
    for (const listener of [...this.listeners]) listener(this.state);
  }

  // -------------------------------------------------------------------------------------------
  // Life cycle.

  /**
   * Starts the controller's own work. Resolves once its subscription to the core is in place
   * (so the page may tell the shell to deliver held-back events); the first restore of the
   * session goes on independently, see `whenRestored`.
   */
  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    this.applyTheme();
    this.legalWatch();
    this.flushHandle = this.timers.setInterval(() => this.flushCheck(), FLUSH_CHECK_MS);
    this.deps.windowEvents?.addEventListener('online', this.onOnline);
    this.firstRestore = this.restoreSession();
    await this.subscribeToCore();
  }

  /** Settles when the restore begun by `start` has finished. */
  whenRestored(): Promise<void> {
    return this.firstRestore;
  }

  /** Ends every timer and subscription; the page is going away. */
  dispose(): void {
    this.disposed = true;
    if (this.flushHandle !== null) this.timers.clearInterval(this.flushHandle);
    this.flushHandle = null;
    this.deps.windowEvents?.removeEventListener('online', this.onOnline);
    this.tearDownLoop();
    for (const handle of this.firstShotTimers) this.timers.clearTimeout(handle);
    this.firstShotTimers.clear();
    this.unlistenScreenshotTick?.();
    this.unlistenScreenshotTick = null;
  }

  private async subscribeToCore(): Promise<void> {
    if (!this.deps.subscribeScreenshotTick) return;
    try {
      const unlisten = await this.deps.subscribeScreenshotTick(() => this.onScreenshotTick());
      if (this.disposed) unlisten();
      else this.unlistenScreenshotTick = unlisten;
    } catch (error) {
      this.logger.warn('[Native Tracker] Could not subscribe to screenshot_tick:', error);
    }
  }

  private onScreenshotTick(): void {
    this.logger.log('[Native Tracker] screenshot_tick received from the core');
    const id = this.state.timeEntryId;
    if (id) void this.captureAndUpload(id, false);
  }

  // -------------------------------------------------------------------------------------------
  // Theme and consent watch.

  private applyTheme(): void {
    const theme = this.state.theme;
    try {
      this.store.setItem(STORE.theme, theme);
    } catch {
      // the theme still applies for this page
    }
    const target = this.deps.themeTarget;
    if (target) {
      target.remove(theme === 'dark' ? 'light' : 'dark');
      target.add(theme);
    }
  }

  toggleTheme = (): void => {
    this.set({ theme: this.state.theme === 'dark' ? 'light' : 'dark' });
  };

  private legalWatch(): void {
    const user = this.state.currentUser;
    if (user && requiresLegalAcceptance(user) && !this.state.consentOpen) this.set({ consentOpen: true });
  }

  // -------------------------------------------------------------------------------------------
  // Restoring the signed-in session.

  async restoreSession(): Promise<void> {
    try {
      this.api.syncAuth();
      let token: string | null = null;
      try {
        token = this.store.getItem(STORE.token);
      } catch {
        token = null;
      }
      if (!token) {
        this.set({ signInOpen: true });
        return;
      }
      const projects = ((await this.api.fetchProjects()) ?? []) as Project[];
      this.set({ projects: Array.isArray(projects) ? projects : [] });

      const running = asObject(await this.api.getActiveTimer()) as ActiveTimer | null;
      const runningId = running ? identifier(running.id) : undefined;
      if (running && runningId) {
        await this.resumeRunning(running, runningId);
      } else if (!this.state.isTracking && this.state.projects.length > 0) {
        // A session that runs offline keeps its selection: it is what its queued entry records.
        const first = this.state.projects[0] as Project;
        const patch: Partial<ControllerState> = {
          selectedProject: first,
          selectedTask:
            Array.isArray(first.tasks) && first.tasks.length > 0 ? (first.tasks[0] as Task) : null,
        };
        if (first.blurScreenshots === true) patch.isPrivacyMode = true;
        this.set(patch);
      }

      const entries = (await this.api.fetchRecentEntries()) ?? [];
      this.set({ entries: Array.isArray(entries) ? (entries as TimeEntry[]) : [] });
    } catch {
      this.set({ signInOpen: true });
    }
  }

  private async resumeRunning(running: ActiveTimer, id: string): Promise<void> {
    const base =
      typeof running.elapsedSeconds === 'number' && Number.isFinite(running.elapsedSeconds)
        ? running.elapsedSeconds
        : 0;
    // The same session already runs here (signed out and in again while tracking): its core
    // timer and counts are live, so they are left alone.
    const alreadyRunning = this.state.isTracking && this.state.timeEntryId === id;
    this.elapsedAnchor = this.now() - base * 1000;
    const patch: Partial<ControllerState> = {
      elapsedSeconds: Math.max(0, Math.floor(base)),
      timeEntryId: id,
      notes: typeof running.notes === 'string' ? running.notes : '',
      isBillable: typeof running.isBillable === 'boolean' ? running.isBillable : true,
      isTracking: true,
    };
    const project = asObject(running.project) as Project | null;
    if (project) {
      patch.selectedProject = project;
      if (project.blurScreenshots === true) patch.isPrivacyMode = true;
    }
    const task = asObject(running.task) as Task | null;
    if (task) patch.selectedTask = task;
    this.set(patch);
    if (alreadyRunning) return;
    // On this path a missing or zero interval counts as 3 minutes for the core's scheduler.
    const mins = project?.screenshotIntervalMins;
    const m = typeof mins === 'number' && Number.isFinite(mins) && mins !== 0 ? mins : DEFAULT_INTERVAL_MINS;
    await this.bridge.startTimer(m * 60, base);
  }

  // -------------------------------------------------------------------------------------------
  // Offline flush triggers.

  private flushCheck(): void {
    try {
      if (this.offline.isOnline() && this.offline.getPendingCount() > 0) void this.safeFlush();
    } catch {
      // the next trigger tries again
    }
  }

  private async safeFlush(): Promise<void> {
    try {
      await this.offline.flush(this.api);
    } catch {
      // a failed flush keeps its records queued
    }
  }

  // -------------------------------------------------------------------------------------------
  // The once-a-second loop.

  private computeElapsed(): number {
    if (!this.elapsedAnchor) return 0;
    return Math.max(0, Math.floor((this.now() - this.elapsedAnchor) / 1000));
  }

  private refreshElapsed(): void {
    if (!this.elapsedAnchor) return;
    const elapsed = this.computeElapsed();
    if (elapsed !== this.state.elapsedSeconds) this.set({ elapsedSeconds: elapsed });
  }

  private setUpLoop(): void {
    this.tearDownLoop();
    const loop = { handle: null as unknown, tick: 0, busy: false };
    this.loop = loop;
    this.lastShotAt = this.now();
    this.idle = { baseline: 0, seen: false, lastInputAt: 0, offered: false };
    loop.handle = this.timers.setInterval(() => void this.tick(loop), TICK_MS);
    this.deps.documentEvents?.addEventListener('visibilitychange', this.onPageVisible);
    this.deps.windowEvents?.addEventListener('focus', this.onWindowFocus);
    this.refreshElapsed();
  }

  private tearDownLoop(): void {
    const loop = this.loop;
    if (!loop) return;
    this.loop = null;
    this.timers.clearInterval(loop.handle);
    this.deps.documentEvents?.removeEventListener('visibilitychange', this.onPageVisible);
    this.deps.windowEvents?.removeEventListener('focus', this.onWindowFocus);
  }

  private async tick(loop: { tick: number; busy: boolean }): Promise<void> {
    if (this.loop !== loop) return;
    this.refreshElapsed();
    loop.tick += 1;
    // A tick that finds the previous one still waiting skips its work rather than piling up.
    if (loop.busy) return;
    loop.busy = true;
    const tick = loop.tick;
    try {
      const id = this.state.timeEntryId;
      if (tick % 10 === 0 && id) {
        void this.api.sendHeartbeat(id).catch(() => undefined);
      }
      try {
        const metrics = await this.bridge.getTrackerMetrics();
        if (this.loop !== loop) return;
        if (metrics && typeof metrics === 'object') {
          this.set({ metrics });
          this.watchIdle(metrics);
        }
      } catch {
        // the previous metrics stay on screen
      }
      if (tick % 5 === 0) {
        try {
          await this.sampleFrontmostApp();
        } catch {
          // the previous sample stays on screen
        }
        if (this.loop !== loop) return;
      }
      this.randomizedScreenshotCheck();
    } finally {
      loop.busy = false;
    }
  }

  private async sampleFrontmostApp(): Promise<void> {
    const sample = await this.bridge.getActiveApp();
    this.set({ activeWindow: sample });
    const id = this.state.timeEntryId;
    const appName = sample?.app_name;
    if (!id || typeof appName !== 'string' || appName === '') return;
    const category = classifyApp(appName);
    if (category === null) return;
    const activities: ActivityRecord[] = [
      {
        appName,
        windowTitle: typeof sample.title === 'string' ? sample.title : '',
        durationSeconds: 5,
        category,
      },
    ];
    try {
      await this.api.logActivities(id, activities);
    } catch {
      this.offline.queueActivity({ timeEntryId: id, activities, queuedAt: this.now() });
    }
  }

  private drawShotDelay(mins: number): number {
    return Math.round(mins * 60 * 1000 * (0.35 + this.random() * 0.6));
  }

  private randomizedScreenshotCheck(): void {
    const m = intervalMins(this.state.selectedProject);
    if (m <= 0) return;
    if (this.nextShotDelay === 0) this.nextShotDelay = this.drawShotDelay(m);
    const now = this.now();
    const id = this.state.timeEntryId;
    if (now - this.lastShotAt >= this.nextShotDelay && id) {
      const elapsedDelay = this.nextShotDelay;
      this.lastShotAt = now;
      this.nextShotDelay = this.drawShotDelay(m);
      this.logger.log(
        `[Native Tracker] 🎲 Triggering randomized screenshot (captured after ${Math.round(
          elapsedDelay / 1000,
        )}s into ~${m}m window)...`,
      );
      void this.captureAndUpload(id, false);
    }
  }

  // -------------------------------------------------------------------------------------------
  // Idle watch. Only input counts that actually moved prove the input tap works; the browser
  // fallback's counts never move, so there the dialog never opens.

  private watchIdle(metrics: ActivityMetrics): void {
    const total = Number(metrics.mouse_events_count ?? 0) + Number(metrics.keyboard_events_count ?? 0);
    if (!Number.isFinite(total)) return;
    const now = this.now();
    if (total > this.idle.baseline) {
      this.idle = { baseline: total, seen: true, lastInputAt: now, offered: false };
      return;
    }
    if (total < this.idle.baseline) this.idle.baseline = total; // the core started counting afresh
    if (this.idle.seen && !this.idle.offered && now - this.idle.lastInputAt >= IDLE_LIMIT_MS) {
      this.idle.offered = true;
      if (!this.state.idleDialogOpen) this.set({ idleDialogOpen: true });
    }
  }

  keepIdleTime = (): void => {
    this.set({ idleDialogOpen: false });
  };

  discardIdleTime = (): void => {
    if (this.elapsedAnchor) this.elapsedAnchor += DISCARD_MS;
    this.set({ elapsedSeconds: this.computeElapsed(), idleDialogOpen: false });
  };

  // -------------------------------------------------------------------------------------------
  // Screenshots.

  async captureAndUpload(id: string | null, forced: boolean): Promise<void> {
    try {
      if (!forced && this.state.selectedProject?.screenshotIntervalMins === 0) return;
      const blur = this.state.isPrivacyMode;
      const shot = await this.bridge.takeScreenshot(blur);
      const image = shot?.base64_image;
      if (typeof image !== 'string' || image === '') return;
      this.set({ screenshotUrl: image });
      const target = id ?? this.state.timeEntryId;
      if (!target) return; // only previewed
      const [mouse, keys] = await this.bridge.snapshotInterval();
      const current = await this.bridge.getTrackerMetrics();
      const score = current?.activity_score ?? 0;
      try {
        await this.api.logScreenshot(target, image, score, mouse, keys, blur);
        this.logger.log(
          `[Native Tracker] Real screenshot logged for ${target}: ${keys} keys · ${mouse} clicks · ${score}% activity`,
        );
      } catch (error) {
        this.logger.warn('[Offline Mode] Network drop, buffering screenshot locally:', error);
        this.offline.queueScreenshot({
          timeEntryId: target,
          imageBase64: image,
          activityScore: score,
          mouseEvents: mouse,
          keyboardEvents: keys,
          isBlurred: blur,
          queuedAt: this.now(),
        });
      }
    } catch (error) {
      this.logger.warn('Screenshot capture/upload warning:', error);
    }
  }

  manualCapture = (): void => {
    void this.captureAndUpload(this.state.timeEntryId, true);
  };

  // -------------------------------------------------------------------------------------------
  // Starting and stopping.

  onToggleTimer = (): void => {
    if (this.state.toggleBusy) return; // a start or stop is still on its way
    if (!this.state.currentUser) {
      this.set({ signInOpen: true });
      return;
    }
    if (this.state.isTracking) {
      void this.guarded(() => this.stopTracking());
      return;
    }
    if (requiresLegalAcceptance(this.state.currentUser)) {
      this.set({ pendingStartAfterConsent: true, consentOpen: true });
      return;
    }
    void this.guarded(() => this.startTracking());
  };

  private async guarded(work: () => Promise<void>): Promise<void> {
    this.set({ toggleBusy: true });
    try {
      await work();
    } finally {
      this.set({ toggleBusy: false });
    }
  }

  async startTracking(): Promise<void> {
    const project = this.state.selectedProject;
    const task = this.state.selectedTask;
    const mins = project?.screenshotIntervalMins;
    const m = typeof mins === 'number' && Number.isFinite(mins) ? mins : DEFAULT_INTERVAL_MINS;

    this.set({ startError: '' });
    // The core's clock runs first, so no second of work is lost while the backend answers.
    await this.bridge.startTimer(m * 60, 0);

    let id: string;
    try {
      const reply = asObject(
        await this.api.startTimer(
          identifier(project?.id),
          identifier(task?.id),
          this.state.notes || 'Active Session Deliverable',
        ),
      );
      if (reply?.offline === true) {
        id = `${OFFLINE_ID_PREFIX}${this.now()}_${this.random().toString(36).substring(2, 7)}`;
        this.logger.log(`[Offline Mode] Tracking initiated in offline mode with temp ID: ${id}`);
      } else {
        const data = asObject(reply?.data);
        const found = identifier(data?.id) ?? identifier(data?.timeEntryId);
        if (!found) {
          await this.bridge.stopTimer();
          this.set({
            startError:
              nonEmpty(reply?.message) ?? nonEmpty(reply?.error) ?? 'Server did not start a time entry.',
          });
          return;
        }
        id = found;
      }
    } catch (error) {
      await this.bridge.stopTimer();
      this.set({
        startError: errorMessage(error) ?? 'Could not start the timer. Check your login and try again.',
      });
      return;
    }

    const now = this.now();
    this.elapsedAnchor = now;
    this.set({ timeEntryId: id, elapsedSeconds: 0, isTracking: true });
    this.lastShotAt = now;
    this.nextShotDelay = this.drawShotDelay(m);

    // The first screenshot of a session is taken even when the project turns periodic ones off.
    const handle = this.timers.setTimeout(() => {
      this.firstShotTimers.delete(handle);
      void this.captureAndUpload(id, true);
    }, FIRST_SHOT_DELAY_MS);
    this.firstShotTimers.add(handle);
  }

  async stopTracking(): Promise<void> {
    let total = 0;
    try {
      const seconds = Number(await this.bridge.stopTimer());
      total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
    } catch {
      // the bridge never fails; a total that cannot be read counts as 0
    }
    const id = this.state.timeEntryId;
    const nowMs = this.now();
    const end = new Date(nowMs).toISOString();
    const start = new Date(nowMs - total * 1000).toISOString();
    const notes = this.state.notes || 'Work Session Completed';
    const project = this.state.selectedProject;
    const task = this.state.selectedTask;
    const isBillable = this.state.isBillable;

    if (id && id.startsWith(OFFLINE_ID_PREFIX)) {
      const session: QueuedSession = {
        tempId: id,
        startTime: start,
        endTime: end,
        durationSeconds: total,
        notes,
        isBillable,
        queuedAt: nowMs,
      };
      const projectId = identifier(project?.id);
      const taskId = identifier(task?.id);
      if (projectId !== undefined) session.projectId = projectId;
      if (taskId !== undefined) session.taskId = taskId;
      this.offline.queueSession(session);
    } else {
      try {
        await this.api.stopTimer(notes, id ?? undefined);
      } catch {
        // no error is shown for a failed stop; the local entry is added all the same
      }
    }

    this.elapsedAnchor = 0;
    const patch: Partial<ControllerState> = { isTracking: false, timeEntryId: null, elapsedSeconds: 0 };
    if (total > 0) {
      const entry: TimeEntry = {
        id: `entry-${this.now()}`,
        startTime: start,
        endTime: end,
        durationSeconds: total,
        isBillable,
        notes,
      };
      if (project) entry.project = { name: project.name };
      if (task) entry.task = { name: task.name };
      patch.entries = [entry, ...this.state.entries];
    }
    this.set(patch);
    try {
      if (this.offline.isOnline()) void this.safeFlush();
    } catch {
      // the periodic check flushes later
    }
  }

  // -------------------------------------------------------------------------------------------
  // Sign-in, consent and sign-out.

  private saveCurrentUser(user: UserRecord | null): void {
    try {
      if (user) this.store.setItem(STORE.user, JSON.stringify(user));
    } catch {
      // the user is signed in for this page all the same
    }
    this.set({ currentUser: user });
  }

  handleSignInSuccess = (result: SignInResult): void => {
    const user = (asObject(result?.user) as UserRecord | null) ?? {};
    this.saveCurrentUser(user);
    this.set({ signInOpen: false });
    void this.restoreSession();
    if (requiresLegalAcceptance(user)) this.set({ pendingStartAfterConsent: false, consentOpen: true });
  };

  /** The callback screen finished: the link is spent. */
  handleCallbackSuccess = (result: SignInResult): void => {
    this.set({ pendingCallbackUrl: null });
    this.handleSignInSuccess(result);
  };

  /** A new callback link from the intake replaces any earlier one. */
  setPendingCallbackUrl = (link: string): void => {
    this.set({ pendingCallbackUrl: link });
  };

  /** Records the acceptance; a failure is left to the consent dialog to show. */
  acceptLegalTerms = async (): Promise<void> => {
    const reply = asObject(await this.api.acceptTerms(currentLegalVersion)) ?? {};
    const nowIso = new Date(this.now()).toISOString();
    const user: UserRecord = {
      ...(this.state.currentUser ?? {}),
      ...reply,
      termsAcceptedAt: nonEmpty(reply.termsAcceptedAt) ?? nowIso,
      privacyAcceptedAt: nonEmpty(reply.privacyAcceptedAt) ?? nowIso,
      termsVersion: currentLegalVersion,
      needsLegalAcceptance: false,
    };
    const startWaiting = this.state.pendingStartAfterConsent;
    this.saveCurrentUser(user);
    this.set({ consentOpen: false, pendingStartAfterConsent: false });
    if (startWaiting && !this.state.isTracking && !this.state.toggleBusy) {
      await this.guarded(() => this.startTracking());
    }
  };

  closeConsent = (): void => {
    this.set({ pendingStartAfterConsent: false, consentOpen: false });
  };

  onLogout = (): void => {
    for (const key of [STORE.token, STORE.user, STORE.org]) {
      try {
        this.store.removeItem(key);
      } catch {
        // nothing more to do
      }
    }
    // A running session is not stopped: the work keeps being recorded.
    this.set({
      currentUser: null,
      preferencesOpen: false,
      consentOpen: false,
      pendingStartAfterConsent: false,
      signInOpen: true,
    });
  };

  // -------------------------------------------------------------------------------------------
  // Plain edits from the views.

  selectProject = (project: Project | null, task: Task | null): void => {
    const patch: Partial<ControllerState> = { selectedProject: project, selectedTask: task };
    if (project?.blurScreenshots === true) patch.isPrivacyMode = true;
    this.set(patch);
  };

  setNotes = (notes: string): void => this.set({ notes });
  setBillable = (isBillable: boolean): void => this.set({ isBillable });
  toggleBlur = (): void => this.set({ isPrivacyMode: !this.state.isPrivacyMode });
  setPrivacyMode = (isPrivacyMode: boolean): void => this.set({ isPrivacyMode });
  openPreferences = (): void => this.set({ preferencesOpen: true });
  closePreferences = (): void => this.set({ preferencesOpen: false });
}

export function createSessionController(deps: ControllerDeps): SessionController {
  return new SessionController(deps);
}
