// The tracking-session controller: every piece of state the main window shows and every
// decision about sessions, sign-in and consent. Plain TypeScript, no DOM rendering: the clock,
// timers, storage, page events, the backend client, the offline queue and the native bridge are
// handed in, so the whole behaviour runs under fake timers with in-memory parts.
import { requiresLegalAcceptance } from '../auth/legal';
import { IdleWatch, IDLE_LIMIT_SECONDS } from './idle-watch';
import { applyThemeClass, readTheme } from './theme';
import { localDayKey, msUntilNextLocalMidnight } from './today';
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
import type {
  OpenSession,
  PendingStop,
  QueuedActivityBatch,
  QueuedScreenshot,
  QueuedSession,
} from '../offline/offline-sync';
import type {
  ControllerApi,
  ControllerBridge,
  ControllerDeps,
  ControllerOfflineSync,
  EventSource,
  KeyValueStore,
  SessionInternals,
  SessionRun,
  Timers,
} from './controller-parts';
import {
  DEFAULT_INTERVAL_MINS,
  OFFLINE_ID_PREFIX,
  STORE,
  accountOf,
  asObject,
  identifier,
  intervalMins,
  isCallbackAddress,
  isTempId,
  readUser,
  recordId,
  sameFields,
} from './controller-values';
import { RecordDelivery } from './delivery';
import type { CaptureOutcome } from './viewModels';

/** The controller's work that the first paint does not need, as its own chunk provides it. */
export type SessionWork = Pick<
  typeof import('./session-work'),
  'startTracking' | 'captureAndUpload' | 'sampleFrontmostApp' | 'restartWithoutIdle' | 'acceptLegalTerms'
>;

const loadSessionWorkChunk = (): Promise<SessionWork> => import('./session-work');

export type {
  ControllerApi,
  ControllerBridge,
  ControllerDeps,
  ControllerOfflineSync,
  EventSource,
  KeyValueStore,
  Timers,
};
export { accountOf };
export type {
  ActivityRecord,
  OpenSession,
  PendingStop,
  QueuedActivityBatch,
  QueuedScreenshot,
  QueuedSession,
};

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
  /** Why the sign-in dialog opened by itself (an expired session), or "". */
  signInNotice: string;
  /** Whole minutes the idle dialog says the user was away (at least 5). */
  idleMinutes: number;
  /** The local calendar day ("YYYY-MM-DD") that "today" means now. */
  today: string;
}

export const SESSION_EXPIRED_NOTICE = 'Your session has expired. Sign in again.';

export { OFFLINE_ID_PREFIX };
export const IDLE_MINUTES = IDLE_LIMIT_SECONDS / 60;
const TICK_MS = 1000;
const FLUSH_CHECK_MS = 15_000;
/** How often the running offline session's last-seen time is written down (ticks). */
const OPEN_SESSION_SAVE_TICKS = 5;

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

  // Timing and recording values that are not shown.
  private readonly run: SessionRun = {
    elapsedAnchor: 0,
    lastShotAt: 0,
    nextShotDelay: 0,
    generation: 0,
    openSession: null,
  };

  // The running loop, if any; a fresh object per set-up so a torn-down loop's late work is dropped.
  private loop: { handle: unknown; tick: number; busy: boolean } | null = null;
  private readonly onPageVisible = (): void => {
    if (!this.deps.isVisible || this.deps.isVisible()) {
      this.refreshElapsed();
      this.refreshToday();
    }
  };
  private readonly onWindowFocus = (): void => {
    this.refreshElapsed();
    this.refreshToday();
  };

  private readonly idleWatch: IdleWatch;
  private readonly delivery: RecordDelivery;
  private readonly loadWork: () => Promise<SessionWork>;
  private workModule: SessionWork | null = null;
  private workLoading: Promise<SessionWork> | null = null;
  private readonly internals: SessionInternals;
  private midnightHandle: unknown = null;

  private started = false;
  private firstRestore: Promise<void> = Promise.resolve();
  private disposed = false;
  private flushHandle: unknown = null;
  private readonly onOnline = (): void => {
    this.offline.resetBackoff?.();
    this.flushCheck(true);
  };
  private unlistenScreenshotTick: (() => void) | null = null;
  private unlistenAuthExpired: (() => void) | null = null;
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
    this.idleWatch = new IdleWatch(deps.bridge, this.now);
    this.delivery = new RecordDelivery({
      api: this.api,
      offline: this.offline,
      logger: this.logger,
      now: this.now,
      onAuthRefused: () => this.askToSignInAgain(),
    });
    this.loadWork = deps.loadSessionWork ?? loadSessionWorkChunk;
    this.internals = {
      api: this.api,
      offline: this.offline,
      bridge: this.bridge,
      logger: this.logger,
      timers: this.timers,
      now: this.now,
      random: this.random,
      run: this.run,
      firstShotTimers: this.firstShotTimers,
      delivery: this.delivery,
      idleWatch: this.idleWatch,
      state: () => this.state,
      set: (patch) => this.set(patch),
      setUpLoop: () => this.setUpLoop(),
      drawShotDelay: (mins) => this.drawShotDelay(mins),
      endRecording: () => this.endRecording(),
      closeSession: (id, startMs, endMs, total) => this.closeSession(id, startMs, endMs, total),
      afterStop: (sent) => this.afterStop(sent),
      guarded: (work) => this.guarded(work),
      saveCurrentUser: (user) => this.saveCurrentUser(user),
      captureAndUpload: (id, forced) => this.captureAndUpload(id, forced),
    };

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
      signInNotice: '',
      idleMinutes: IDLE_MINUTES,
      today: localDayKey(this.now()),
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
    this.offline.setOwner?.(accountOf(this.state.currentUser));
    this.applyTheme();
    this.legalWatch();
    this.flushHandle = this.timers.setInterval(() => this.flushCheck(false), FLUSH_CHECK_MS);
    this.deps.windowEvents?.addEventListener('online', this.onOnline);
    this.unlistenAuthExpired = this.offline.onAuthExpired?.(() => this.askToSignInAgain()) ?? null;
    this.firstRestore = this.recoverThenRestore();
    // Fetched once the window is up, so the first press of Start does not wait for it, and a
    // session started after the network went (in a plain browser, where chunks come over it)
    // finds its code here.
    void this.firstRestore
      .then(() => Promise.all([this.work(), this.api.prepareRecordSends?.()]))
      .catch(() => undefined);
    this.armMidnight();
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
    this.clearFirstShots();
    if (this.midnightHandle !== null) this.timers.clearTimeout(this.midnightHandle);
    this.midnightHandle = null;
    this.unlistenScreenshotTick?.();
    this.unlistenScreenshotTick = null;
    this.unlistenAuthExpired?.();
    this.unlistenAuthExpired = null;
  }

  /**
   * The work fetched on first use (or after the first restore): once here it is called
   * directly. A load that fails is asked for again by the next use.
   */
  private work(): Promise<SessionWork> {
    if (this.workModule) return Promise.resolve(this.workModule);
    return (this.workLoading ??= this.loadWork().then(
      (module) => (this.workModule = module),
      (error: unknown) => {
        this.workLoading = null;
        throw error;
      },
    ));
  }

  /**
   * An offline session that a previous page left running (quit, crash, reload) is closed at its
   * last-seen time and queued before anything else; the core's clock, if it still runs for it,
   * is stopped, since nothing here records that session any more.
   */
  private async recoverThenRestore(): Promise<void> {
    let recovered: QueuedSession | null = null;
    try {
      recovered = this.offline.recoverOpenSession?.() ?? null;
    } catch (error) {
      this.logger.warn('[Offline Sync] Could not recover the offline session:', error);
    }
    if (recovered) {
      try {
        await this.bridge.stopTimer();
      } catch {
        // a core that is not running has nothing to stop
      }
    }
    await this.restoreSession();
  }

  /**
   * The backend refused our token: keep everything, and ask the user to sign in again. While a
   * session runs the request is a notice beside it, not a dialog over its Stop button.
   */
  private askToSignInAgain(): void {
    if (this.disposed) return;
    if (this.state.isTracking) this.set({ signInNotice: SESSION_EXPIRED_NOTICE });
    else this.set({ signInOpen: true, signInNotice: SESSION_EXPIRED_NOTICE });
  }

  /** The user asked for the sign-in dialog (from the expired-session notice). */
  openSignIn = (): void => {
    this.set({ signInOpen: true });
  };

  /** The sign-in dialog was put aside while a session runs; the notice stays. */
  dismissSignIn = (): void => {
    if (this.state.currentUser) this.set({ signInOpen: false });
  };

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
    applyThemeClass(this.store, this.deps.themeTarget, this.state.theme);
  }

  // -------------------------------------------------------------------------------------------
  // The calendar day. Checked at local midnight and on every tick, focus and page show, so a
  // timer that a sleeping machine delayed does not leave yesterday's total on screen.

  private refreshToday(): void {
    const today = localDayKey(this.now());
    if (today !== this.state.today) this.set({ today });
  }

  private armMidnight(): void {
    if (this.disposed) return;
    this.midnightHandle = this.timers.setTimeout(() => {
      this.midnightHandle = null;
      this.refreshToday();
      this.armMidnight();
    }, msUntilNextLocalMidnight(this.now()));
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
      const stopOwed = runningId !== undefined && this.offline.hasPendingStop?.(runningId) === true;
      // A session that runs here already (offline, or another entry) is the user's own record
      // of now; a server entry that differs from it is stale and must not replace it.
      const localElsewhere = this.state.isTracking && this.state.timeEntryId !== runningId;
      if (running && runningId && stopOwed) {
        // The user stopped this entry; the stop just has not arrived yet. Send it, never resume.
        this.logger.log(`[Offline Sync] Time entry ${runningId} was stopped here; sending its stop.`);
        this.flushCheck(true);
      } else if (running && runningId && !localElsewhere) {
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
    this.run.elapsedAnchor = this.now() - base * 1000;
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
    if (!alreadyRunning) this.idleWatch.reset();
    this.set(patch);
    if (alreadyRunning) return;
    // On this path a missing or zero interval counts as 3 minutes for the core's scheduler.
    const mins = project?.screenshotIntervalMins;
    const m = typeof mins === 'number' && Number.isFinite(mins) && mins !== 0 ? mins : DEFAULT_INTERVAL_MINS;
    await this.bridge.startTimer(m * 60, base);
  }

  // -------------------------------------------------------------------------------------------
  // Offline flush triggers.

  /**
   * Flushes when records wait and the backend may be tried. The periodic check respects the
   * queue's back-off after failed flushes; the "online" event and other explicit triggers do not.
   */
  private flushCheck(explicit: boolean): void {
    try {
      if (!this.mayFlush()) return;
      if (!explicit && this.now() < (this.offline.retryNotBefore?.() ?? 0)) return;
      if (this.offline.getPendingCount() > 0) void this.safeFlush();
    } catch {
      // the next trigger tries again
    }
  }

  /** The machine has a network and the sign-in is good (the backend's reachability aside). */
  private mayFlush(): boolean {
    return this.offline.canFlush ? this.offline.canFlush() : this.offline.isOnline();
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
    if (!this.run.elapsedAnchor) return 0;
    return Math.max(0, Math.floor((this.now() - this.run.elapsedAnchor) / 1000));
  }

  private refreshElapsed(): void {
    if (!this.run.elapsedAnchor) return;
    const elapsed = this.computeElapsed();
    if (elapsed !== this.state.elapsedSeconds) this.set({ elapsedSeconds: elapsed });
  }

  private setUpLoop(): void {
    this.tearDownLoop();
    const loop = { handle: null as unknown, tick: 0, busy: false };
    this.loop = loop;
    this.run.lastShotAt = this.now();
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
    this.refreshToday();
    loop.tick += 1;
    // A tick that finds the previous one still waiting skips its work rather than piling up;
    // the clock moves on all the same.
    if (loop.busy) {
      this.refreshElapsed();
      return;
    }
    loop.busy = true;
    const tick = loop.tick;
    try {
      const id = this.state.timeEntryId;
      // An entry the backend does not know yet has nothing to beat for.
      if (tick % 10 === 0 && id && !isTempId(id) && !this.delivery.awaitingSignIn()) {
        void this.api.sendHeartbeat(id).catch(() => undefined);
      }
      if (tick % OPEN_SESSION_SAVE_TICKS === 0) this.saveOpenSession();
      let metrics: ActivityMetrics | null = null;
      try {
        const reply = await this.bridge.getTrackerMetrics();
        if (this.loop !== loop) return;
        if (reply && typeof reply === 'object') metrics = reply;
      } catch {
        // the previous metrics stay on screen
      }
      // One change of state a second, the clock and the counts together: each change
      // redraws the window.
      const patch: Partial<ControllerState> = {};
      const elapsed = this.computeElapsed();
      if (this.run.elapsedAnchor && elapsed !== this.state.elapsedSeconds) patch.elapsedSeconds = elapsed;
      if (metrics && !sameFields(metrics, this.state.metrics)) patch.metrics = metrics;
      if (patch.elapsedSeconds !== undefined || patch.metrics) this.set(patch);
      await this.checkIdle();
      if (this.loop !== loop) return;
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
    const work = this.workModule ?? (await this.work());
    await work.sampleFrontmostApp(this.internals);
  }

  /** Writes down the running offline session as it is now, so a crash closes it here. */
  private saveOpenSession(): void {
    const open = this.run.openSession;
    if (!open || this.state.timeEntryId !== open.tempId) return;
    const now = this.now();
    const updated: OpenSession = {
      ...open,
      endTime: new Date(now).toISOString(),
      durationSeconds: Math.max(0, Math.floor((now - Date.parse(open.startTime)) / 1000)),
      notes: this.state.notes || 'Work Session Completed',
      isBillable: this.state.isBillable,
      lastSeenAt: now,
    };
    this.run.openSession = updated;
    try {
      this.offline.saveOpenSession?.(updated);
    } catch {
      // the last save stands; the next tick tries again
    }
  }

  private drawShotDelay(mins: number): number {
    return Math.round(mins * 60 * 1000 * (0.35 + this.random() * 0.6));
  }

  private randomizedScreenshotCheck(): void {
    const m = intervalMins(this.state.selectedProject);
    if (m <= 0) return;
    if (this.run.nextShotDelay === 0) this.run.nextShotDelay = this.drawShotDelay(m);
    const now = this.now();
    const id = this.state.timeEntryId;
    if (now - this.run.lastShotAt >= this.run.nextShotDelay && id) {
      const elapsedDelay = this.run.nextShotDelay;
      this.run.lastShotAt = now;
      this.run.nextShotDelay = this.drawShotDelay(m);
      this.logger.log(
        `[Native Tracker] 🎲 Triggering randomized screenshot (captured after ${Math.round(
          elapsedDelay / 1000,
        )}s into ~${m}m window)...`,
      );
      void this.captureAndUpload(id, false);
    }
  }

  // -------------------------------------------------------------------------------------------
  // Idle time: the desktop's own count of seconds without any input. Where it is unknown (a
  // plain browser) the dialog never opens.

  private async checkIdle(): Promise<void> {
    if (!this.state.isTracking || !this.state.timeEntryId) return;
    const spell = await this.idleWatch.check();
    if (!spell || !this.state.isTracking) return;
    const opening = !this.state.idleDialogOpen;
    this.set({ idleDialogOpen: true, idleMinutes: spell.minutes });
    if (opening && this.bridge.requestAttention) {
      // The user is away from this window; it has to be in front when they come back.
      void this.bridge.requestAttention().catch(() => undefined);
    }
  }

  /** The preview's copy of a capture, cut by the core where it can (see fitted-image). */
  makePreview = (url: string, width: number, height: number): Promise<string | null> =>
    this.bridge.previewScreenshot
      ? this.bridge.previewScreenshot(url, width, height).catch(() => null)
      : Promise.resolve(null);

  keepIdleTime = (): void => {
    this.idleWatch.answered();
    this.set({ idleDialogOpen: false });
  };

  /**
   * The idle span leaves the record: the entry ends when the user left, and a new one with the
   * same project, task, notes and billable choice starts now. The core's clock (and with it the
   * tray) restarts with the window's, so all three show the same time.
   */
  discardIdleTime = (): void => {
    const spell = this.idleWatch.current();
    this.idleWatch.answered();
    this.set({ idleDialogOpen: false });
    if (!spell || !this.state.isTracking || this.state.toggleBusy) return;
    void this.guarded(() => this.restartWithoutIdle(spell.since));
  };

  private async restartWithoutIdle(since: number): Promise<void> {
    let work: SessionWork;
    try {
      work = this.workModule ?? (await this.work());
    } catch (error) {
      // Nothing was changed: the session runs on with the idle time in it.
      this.logger.warn('[Native Tracker] Could not discard the idle time:', error);
      return;
    }
    await work.restartWithoutIdle(this.internals, since);
  }

  // -------------------------------------------------------------------------------------------
  // Screenshots.

  async captureAndUpload(id: string | null, forced: boolean): Promise<CaptureOutcome> {
    let work: SessionWork;
    try {
      work = this.workModule ?? (await this.work());
    } catch (error) {
      this.logger.warn('Screenshot capture/upload warning:', error);
      return { kind: 'failed', reason: errorText(error) };
    }
    return work.captureAndUpload(this.internals, id, forced);
  }

  /** The "Snapshot" button: one capture now, and what came of it for the window to say. */
  manualCapture = (): Promise<CaptureOutcome> => this.captureAndUpload(this.state.timeEntryId, true);

  // -------------------------------------------------------------------------------------------
  // Starting and stopping.

  onToggleTimer = (): void => {
    if (this.state.toggleBusy) return; // a start or stop is still on its way
    // A running session always stops, whatever the sign-in's state.
    if (this.state.isTracking) {
      void this.guarded(() => this.stopTracking());
      return;
    }
    if (!this.state.currentUser) {
      this.set({ signInOpen: true });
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
    const running = (async () => {
      try {
        await work();
      } finally {
        this.set({ toggleBusy: false });
      }
    })();
    this.busyWork = running.catch(() => undefined);
    await running;
  }

  /** The start, stop or restart under way, if any. */
  private busyWork: Promise<void> = Promise.resolve();

  async startTracking(): Promise<void> {
    let work: SessionWork;
    try {
      work = this.workModule ?? (await this.work());
    } catch (error) {
      // Nothing has started yet, not even the core's clock: the press can simply be repeated.
      this.set({ startError: `Could not start the timer: ${errorText(error)}` });
      return;
    }
    await work.startTracking(this.internals);
  }

  async stopTracking(): Promise<void> {
    // Nothing more is captured, sampled or sent for this session from here on.
    this.endRecording();
    let total = 0;
    try {
      const seconds = Number(await this.bridge.stopTimer());
      total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
    } catch {
      // the bridge never fails; a total that cannot be read counts as 0
    }
    const id = this.state.timeEntryId;
    const nowMs = this.now();
    const closed = this.closeSession(id, nowMs - total * 1000, nowMs, total);
    this.run.elapsedAnchor = 0;
    this.set({ isTracking: false, timeEntryId: null, elapsedSeconds: 0, ...closed.patch });
    this.afterStop(closed.sent);
  }

  /** Ends the recording side of the running session: pending first shots, work under way. */
  private endRecording(): void {
    this.run.generation += 1;
    this.clearFirstShots();
  }

  private clearFirstShots(): void {
    for (const handle of this.firstShotTimers) this.timers.clearTimeout(handle);
    this.firstShotTimers.clear();
  }

  /**
   * Records the end of a session that ran from `startMs` to `endMs` (`total` seconds worked):
   * an offline session is queued whole, a server entry gets its stop. Returns the list entry
   * to show and the stop on its way (not waited for by the window).
   */
  private closeSession(
    id: string | null,
    startMs: number,
    endMs: number,
    total: number,
  ): { patch: Partial<ControllerState>; sent: Promise<void> } {
    const end = new Date(endMs).toISOString();
    const start = new Date(startMs).toISOString();
    const notes = this.state.notes || 'Work Session Completed';
    const project = this.state.selectedProject;
    const task = this.state.selectedTask;
    const isBillable = this.state.isBillable;

    let sent: Promise<void> = Promise.resolve();
    if (isTempId(id)) {
      const session: QueuedSession = {
        tempId: id,
        startTime: start,
        endTime: end,
        durationSeconds: total,
        notes,
        isBillable,
        queuedAt: endMs,
      };
      const open = this.run.openSession?.tempId === id ? this.run.openSession : null;
      // The key made at the start: a crash between queuing and forgetting the open session
      // then cannot queue the session twice.
      if (open?.idempotencyKey) session.idempotencyKey = open.idempotencyKey;
      const projectId = recordId(project?.id);
      const taskId = recordId(task?.id);
      if (projectId !== undefined) session.projectId = projectId;
      if (taskId !== undefined) session.taskId = taskId;
      this.offline.queueSession(session);
      this.run.openSession = null;
      try {
        this.offline.clearOpenSession?.();
      } catch {
        // recovery finds the session queued already (same key) and adds nothing
      }
    } else if (id) {
      // No error is shown for a failed stop; it is kept (in the store before this line ends)
      // and sent again, and the window shows the session stopped without waiting for it.
      sent = this.delivery.sendStop(id, notes, end, isBillable);
    } else {
      sent = Promise.resolve(this.api.stopTimer(notes, undefined, { endTime: end, isBillable })).then(
        () => undefined,
      );
    }

    const patch: Partial<ControllerState> = {};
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
    return { patch, sent };
  }

  /** Once a stop has had its try, whatever waits in the queue may follow it. */
  private afterStop(sent: Promise<void>): void {
    void sent
      .catch(() => undefined)
      .then(() => {
        if (this.state.currentUser && this.mayFlush()) void this.safeFlush();
      })
      .catch(() => undefined); // the periodic check flushes later
    // A sign-in the running session put aside may take the window now.
    if (!this.state.isTracking && this.state.signInNotice && this.delivery.awaitingSignIn()) {
      this.set({ signInOpen: true });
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
    this.offline.setOwner?.(accountOf(user));
    this.set({ currentUser: user });
  }

  handleSignInSuccess = (result: SignInResult): void => {
    const user = (asObject(result?.user) as UserRecord | null) ?? {};
    this.saveCurrentUser(user);
    this.set({ signInOpen: false, signInNotice: '' });
    // What waited for the new sign-in goes out now.
    this.offline.resumeAfterSignIn?.();
    void this.restoreSession().then(() => this.flushCheck(true));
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
    const work = this.workModule ?? (await this.work());
    await work.acceptLegalTerms(this.internals);
  };

  closeConsent = (): void => {
    this.set({ pendingStartAfterConsent: false, consentOpen: false });
  };

  /**
   * Signs out. A running session ends first, while its sign-in is still good: its stop is
   * delivered, or kept for this account; nothing is captured, sampled or sent after it.
   */
  onLogout = async (): Promise<void> => {
    this.set({ preferencesOpen: false, consentOpen: false, pendingStartAfterConsent: false });
    // A start or stop on its way finishes first, so the session's state is known.
    while (this.state.toggleBusy) await this.busyWork;
    if (this.state.isTracking) await this.guarded(() => this.stopTracking());
    for (const key of [STORE.token, STORE.user, STORE.org]) {
      try {
        this.store.removeItem(key);
      } catch {
        // nothing more to do
      }
    }
    this.offline.setOwner?.(null);
    this.set({
      currentUser: null,
      preferencesOpen: false,
      consentOpen: false,
      pendingStartAfterConsent: false,
      signInOpen: true,
      signInNotice: '',
    });
  };

  // -------------------------------------------------------------------------------------------
  // Plain edits from the views.

  selectProject = (project: Project | null, task: Task | null): void => {
    // The running session's project is what its entry records; it changes only between sessions.
    if (this.state.isTracking) return;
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

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function createSessionController(deps: ControllerDeps): SessionController {
  return new SessionController(deps);
}
