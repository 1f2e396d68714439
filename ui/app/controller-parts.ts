// The parts the session controller talks to, as structural types: the real modules and the
// tests' in-memory doubles both fit them.
import type { ActiveWindowInfo, ActivityMetrics, UserRecord } from './records';
import type { ControllerState, SessionWork } from './controller';
import type { RecordDelivery } from './delivery';
import type { IdleWatch } from './idle-watch';
import type { CaptureOutcome } from './viewModels';
import type {
  ActivityRecord,
  DeliveryOutcome,
  RecordId,
  SendOptions,
  StartOptions,
  StopOptions,
} from '../api/client';
import type {
  OpenSession,
  PendingStop,
  QueuedActivityBatch,
  QueuedScreenshot,
  QueuedSession,
} from '../offline/offline-sync';

export interface ControllerApi {
  syncAuth(): void;
  fetchProjects(): Promise<unknown[]>;
  getActiveTimer(): Promise<unknown>;
  fetchRecentEntries(): Promise<unknown[]>;
  startTimer(
    projectId: RecordId | undefined,
    taskId: RecordId | undefined,
    notes: string,
    options?: StartOptions,
  ): Promise<unknown>;
  stopTimer(notes: string, timeEntryId?: string, options?: StopOptions): Promise<unknown>;
  sendHeartbeat(timeEntryId: string): Promise<unknown>;
  logActivities(timeEntryId: string, activities: ActivityRecord[], options?: SendOptions): Promise<unknown>;
  logScreenshot(
    timeEntryId: string,
    image: string,
    activityScore: number,
    mouseEvents: number,
    keyboardEvents: number,
    isBlurred: boolean,
    options?: SendOptions,
  ): Promise<unknown>;
  acceptTerms(version: string): Promise<unknown>;
  /** Fetches the code of the record sends ahead of their first use. */
  prepareRecordSends?(): Promise<unknown>;
}

export interface ControllerOfflineSync {
  isOnline(): boolean;
  getPendingCount(): number;
  flush(api: ControllerApi): Promise<unknown>;
  queueSession(session: QueuedSession): unknown;
  queueActivity(batch: QueuedActivityBatch): unknown;
  queueScreenshot(shot: QueuedScreenshot): unknown;
  // The durable paths; a queue without them gets the plain queue-on-failure behaviour.
  queueStop?(stop: PendingStop): unknown;
  hasPendingStop?(timeEntryId: string): boolean;
  stage?(kind: 'activity' | 'screenshot' | 'stop', record: { idempotencyKey?: string }): boolean;
  settle?(
    kind: 'activity' | 'screenshot' | 'stop',
    record: { idempotencyKey?: string },
    outcome: DeliveryOutcome,
    reason?: unknown,
  ): unknown;
  saveOpenSession?(session: OpenSession): unknown;
  clearOpenSession?(): unknown;
  recoverOpenSession?(): QueuedSession | null;
  canFlush?(): boolean;
  retryNotBefore?(): number;
  resetBackoff?(): unknown;
  noteAuthExpired?(): unknown;
  isAwaitingSignIn?(): boolean;
  onAuthExpired?(listener: () => void): () => void;
  resumeAfterSignIn?(): unknown;
  /** The account whose records may be sent (null: signed out). */
  setOwner?(owner: string | null | undefined): unknown;
}

export interface ControllerBridge {
  startTimer(intervalSeconds: number, baseElapsedSeconds?: number): Promise<void>;
  stopTimer(): Promise<number>;
  getTrackerMetrics(): Promise<ActivityMetrics>;
  snapshotInterval(): Promise<[number, number]>;
  getActiveApp(): Promise<ActiveWindowInfo>;
  takeScreenshot(
    shouldBlur: boolean,
  ): Promise<{ base64_image?: string; is_blurred?: boolean; failure?: string }>;
  /** Seconds since the last input of any kind; null when the system cannot tell. */
  getIdleSeconds?(): Promise<number | null>;
  /** Brings the window forward (or flags it where the desktop refuses focus). */
  requestAttention?(): Promise<void>;
  /** A capture's copy cut by the core to a box; null when the window is to cut its own. */
  previewScreenshot?(url: string, width: number, height: number): Promise<string | null>;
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
  /** Fetches the controller's later work; by default its own chunk. */
  loadSessionWork?: () => Promise<SessionWork>;
}

/**
 * The running session's timing and recording values, shared by the controller and its work
 * that is fetched later (one object, so both always see the same values).
 */
export interface SessionRun {
  /** Wall-clock ms at which the running session's elapsed time was zero; 0 when none runs. */
  elapsedAnchor: number;
  lastShotAt: number;
  nextShotDelay: number;
  /**
   * Bumped whenever a session's recording ends (stop, discard, sign-out): work begun for an
   * earlier value (a capture under way, a sample on its way) is dropped, not sent.
   */
  generation: number;
  /** The running offline session as stored, while the session runs under a temporary id. */
  openSession: OpenSession | null;
}

/** What the controller's later-fetched work uses of it. */
export interface SessionInternals {
  api: ControllerApi;
  offline: ControllerOfflineSync;
  bridge: ControllerBridge;
  logger: Pick<Console, 'log' | 'warn'>;
  timers: Timers;
  now(): number;
  random(): number;
  run: SessionRun;
  firstShotTimers: Set<unknown>;
  delivery: RecordDelivery;
  idleWatch: IdleWatch;
  state(): ControllerState;
  set(patch: Partial<ControllerState>): void;
  setUpLoop(): void;
  drawShotDelay(mins: number): number;
  endRecording(): void;
  closeSession(
    id: string | null,
    startMs: number,
    endMs: number,
    total: number,
  ): { patch: Partial<ControllerState>; sent: Promise<void> };
  afterStop(sent: Promise<void>): void;
  guarded(work: () => Promise<void>): Promise<void>;
  saveCurrentUser(user: UserRecord | null): void;
  captureAndUpload(id: string | null, forced: boolean): Promise<CaptureOutcome>;
}
