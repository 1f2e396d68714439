import {
  ApiError,
  defaultStore,
  type ActivityRecord,
  type ApiClient,
  type DeliveryOutcome,
  type KeyValueStore,
  type RecordId,
} from '../api/client';

export const OFFLINE_KEYS = {
  sessions: 'crewloom_offline_sessions',
  activities: 'crewloom_offline_activities',
  screenshots: 'crewloom_offline_screenshots',
} as const;

/**
 * What the queue keeps besides the three record lists: stops still owed to the backend, the
 * server identifiers that sessions sent earlier were given (so their late batches find them),
 * and the offline session that is running now (so a crash cannot lose it).
 */
export const OFFLINE_STATE_KEYS = {
  stops: 'crewloom_offline_stops',
  idMap: 'crewloom_offline_id_map',
  openSession: 'crewloom_offline_open_session',
  /**
   * The account each record was recorded for, by the record's idempotency key. Kept beside the
   * records rather than in them, so the records keep the form other readers expect; a record
   * without an entry here (an older one) belongs to whoever signs in.
   */
  owners: 'crewloom_offline_owners',
} as const;

export const MAX_ACTIVITY_BATCHES = 500;
export const MAX_SCREENSHOTS = 25;
export const TEMP_ID_PREFIX = 'offline_session_';
/** Longest pause between retries of a backend that keeps failing. */
const MAX_BACKOFF_MS = 5 * 60 * 1000;
const BASE_BACKOFF_MS = 15_000;
/** A sent session's entry (null: the backend refused the session) and when it was learnt. */
export interface IdMapEntry {
  id: string | null;
  at: number;
}

export interface QueuedSession {
  tempId: string;
  projectId?: RecordId | undefined;
  taskId?: RecordId | undefined;
  startTime: string;
  endTime: string;
  durationSeconds: number;
  notes: string;
  isBillable?: boolean;
  queuedAt: number;
  idempotencyKey?: string;
}

/** The offline session that runs now, as last seen: a crash closes it at `lastSeenAt`. */
export interface OpenSession extends QueuedSession {
  lastSeenAt: number;
}

export interface QueuedActivityBatch {
  timeEntryId: string;
  activities: ActivityRecord[];
  queuedAt: number;
  idempotencyKey?: string;
}

export interface QueuedScreenshot {
  timeEntryId: string;
  imageBase64: string;
  activityScore: number;
  mouseEvents: number;
  keyboardEvents: number;
  isBlurred: boolean;
  queuedAt: number;
  idempotencyKey?: string;
}

/** A stop that has not reached the backend yet; the entry runs there until it does. */
export interface PendingStop {
  timeEntryId: string;
  notes: string;
  /** The moment the user stopped. */
  endTime: string;
  isBillable?: boolean;
  queuedAt: number;
  idempotencyKey?: string;
}

export interface QueueStatus {
  isOnline: boolean;
  pendingCount: number;
  isSyncing: boolean;
}

export interface FlushResult {
  sessionsFlushed: number;
  activitiesFlushed: number;
  screenshotsFlushed: number;
}

export type QueueListener = (status: QueueStatus) => void;

export type FlushClient = Pick<ApiClient, 'logManualTime' | 'logActivities' | 'logScreenshot'> &
  Partial<Pick<ApiClient, 'stopTimer'>>;

export interface OfflineSyncOptions {
  store?: KeyValueStore;
  isOnline?: () => boolean;
  logger?: Pick<Console, 'log' | 'warn'>;
  now?: () => number;
  /** Fetches the sending code; by default its own chunk. */
  loadSender?: () => Promise<SenderModule>;
}

export type SenderModule = Pick<typeof import('./offline-flush'), 'sendQueued'>;

const loadSenderChunk = (): Promise<SenderModule> => import('./offline-flush');

/** What the sending code uses of the queue: its store, as the queue itself reads and writes it. */
export interface QueueAccess {
  readonly logger: Pick<Console, 'log' | 'warn'>;
  readonly store: KeyValueStore;
  now(): number;
  /** The signed-in account's records, less those whose first send is under way. */
  pending<T extends Keyed>(key: string): T[];
  readRaw(key: string): unknown[] | null;
  readList<T>(key: string): T[];
  writeList(key: string, list: unknown): void;
  removeByKey(key: string, idempotencyKey: string | undefined): void;
  readIdMap(): Record<string, IdMapEntry>;
  readOwners(): Record<string, unknown>;
  getOpenSession(): OpenSession | null;
  noteReachability(reached: boolean): void;
  noteAuthExpired(): void;
  logDrop(kind: RecordKind, record: Keyed, reason: unknown): void;
}

export type RecordKind = 'session' | 'activity' | 'screenshot' | 'stop';
export type Keyed = { idempotencyKey?: string };

export const TAG = '[Offline Sync]';

export const LIST_OF: Record<RecordKind, string> = {
  session: OFFLINE_KEYS.sessions,
  activity: OFFLINE_KEYS.activities,
  screenshot: OFFLINE_KEYS.screenshots,
  stop: OFFLINE_STATE_KEYS.stops,
};

const CAP_OF: Record<RecordKind, number | undefined> = {
  session: undefined,
  activity: MAX_ACTIVITY_BATCHES,
  screenshot: MAX_SCREENSHOTS,
  stop: undefined,
};

const NAME_OF: Record<RecordKind, string> = {
  session: 'work session',
  activity: 'activity batch',
  screenshot: 'screenshot',
  stop: 'stop',
};

export function isQuotaExceeded(error: unknown): boolean {
  if (typeof error !== 'object' || error === null) return false;
  const { name, code } = error as { name?: unknown; code?: unknown };
  return (
    name === 'QuotaExceededError' || name === 'NS_ERROR_DOM_QUOTA_REACHED' || code === 22 || code === 1014
  );
}

function browserOnline(): boolean {
  const nav = (globalThis as { navigator?: { onLine?: unknown } }).navigator;
  return typeof nav?.onLine === 'boolean' ? nav.onLine : true;
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function isTempId(id: unknown): id is string {
  return typeof id === 'string' && id.startsWith(TEMP_ID_PREFIX);
}

function statusText(error: unknown): string {
  if (error instanceof ApiError && typeof error.status === 'number') {
    return `HTTP ${error.status}${error.message ? `: ${error.message}` : ''}`;
  }
  return error instanceof Error ? error.message : String(error);
}

export class OfflineSync {
  private syncing = false;
  private readonly listeners = new Set<QueueListener>();
  private readonly authListeners = new Set<() => void>();
  private readonly store: KeyValueStore;
  private readonly onlineProbe: () => boolean;
  private readonly logger: Pick<Console, 'log' | 'warn'>;
  private readonly now: () => number;
  /** Records whose first send is under way right now: not pending, and not the flush's to send. */
  private readonly inFlight = new Set<string>();
  /** Whether the backend answered the last request that tried it. */
  private reachable = true;
  /** The backend refused our sign-in: nothing is sent until the user signs in again. */
  private awaitingSignIn = false;
  private failedFlushes = 0;
  private retryAt = 0;
  /**
   * The signed-in account: records are stamped with it and only its records (and older ones
   * without an account) are sent. `undefined`: accounts are not told apart; `null`: signed out,
   * nothing is sent.
   */
  private owner: string | null | undefined = undefined;
  private readonly loadSender: () => Promise<SenderModule>;
  private senderModule: Promise<SenderModule> | null = null;
  private readonly access: QueueAccess;

  constructor(options: OfflineSyncOptions = {}) {
    this.store = options.store ?? defaultStore();
    this.onlineProbe = options.isOnline ?? browserOnline;
    this.logger = options.logger ?? console;
    this.now = options.now ?? (() => Date.now());
    this.loadSender = options.loadSender ?? loadSenderChunk;
    this.access = this.makeAccess();
  }

  /**
   * Online means the backend answers, not merely that the machine has a network: while sends
   * fail for network reasons the queue says it is offline, until one succeeds.
   */
  isOnline(): boolean {
    return this.onlineProbe() && this.reachable;
  }

  /** Whether a flush may try the backend now (the machine has a network, sign-in is valid). */
  canFlush(): boolean {
    return this.onlineProbe() && !this.awaitingSignIn;
  }

  /** Before this instant the periodic check should not try again (0: no back-off). */
  retryNotBefore(): number {
    return this.retryAt;
  }

  /** Forgets the back-off, e.g. when the network comes back. */
  resetBackoff(): void {
    this.failedFlushes = 0;
    this.retryAt = 0;
  }

  /** What a request showed about the backend; changes of reachability reach the subscribers. */
  noteReachability(reached: boolean): void {
    if (reached === this.reachable) return;
    this.reachable = reached;
    // The backend answers again: what waited goes with the next check, not after the pause
    // that its outage had built up.
    if (reached) this.resetBackoff();
    this.notifySubscribers();
  }

  /** The backend refused the token: keep everything, send nothing, until `resumeAfterSignIn`. */
  noteAuthExpired(): void {
    const first = !this.awaitingSignIn;
    this.awaitingSignIn = true;
    if (first) {
      for (const listener of [...this.authListeners]) {
        try {
          listener();
        } catch {
          // the others still hear of it
        }
      }
    }
  }

  isAwaitingSignIn(): boolean {
    return this.awaitingSignIn;
  }

  onAuthExpired(listener: () => void): () => void {
    this.authListeners.add(listener);
    return () => {
      this.authListeners.delete(listener);
    };
  }

  /**
   * Who is signed in now. Another account's records stay stored, uncounted and unsent, until
   * that account signs in here again: sent with someone else's token they would be refused and
   * lost, or worse, stored on the wrong account.
   */
  setOwner(owner: string | null | undefined): void {
    if (owner === this.owner) return;
    this.owner = owner;
    this.notifySubscribers();
  }

  resumeAfterSignIn(): void {
    this.awaitingSignIn = false;
    this.resetBackoff();
  }

  subscribe(listener: QueueListener): () => void {
    this.listeners.add(listener);
    listener(this.status());
    return () => {
      this.listeners.delete(listener);
    };
  }

  getQueuedSessions(): QueuedSession[] {
    return this.pending<QueuedSession>(OFFLINE_KEYS.sessions);
  }

  getQueuedActivities(): QueuedActivityBatch[] {
    return this.pending<QueuedActivityBatch>(OFFLINE_KEYS.activities);
  }

  getQueuedScreenshots(): QueuedScreenshot[] {
    return this.pending<QueuedScreenshot>(OFFLINE_KEYS.screenshots);
  }

  getPendingStops(): PendingStop[] {
    return this.pending<PendingStop>(OFFLINE_STATE_KEYS.stops);
  }

  /** Whether a stop of this entry is still owed to the backend. */
  hasPendingStop(timeEntryId: string): boolean {
    return this.readList<PendingStop>(OFFLINE_STATE_KEYS.stops).some((s) => s.timeEntryId === timeEntryId);
  }

  getPendingCount(): number {
    return (
      this.getQueuedSessions().length +
      this.getQueuedActivities().length +
      this.getQueuedScreenshots().length +
      this.getPendingStops().length
    );
  }

  queueSession(session: QueuedSession): void {
    this.queue(
      'session',
      session,
      (n) => `${TAG} Queued offline work session (${session.tempId}). Total sessions pending: ${n}`,
    );
  }

  queueActivity(batch: QueuedActivityBatch): void {
    this.queue('activity', batch, (n) => `${TAG} Queued 1 activity batch. Total pending: ${n}`);
  }

  queueScreenshot(shot: QueuedScreenshot): void {
    this.queue('screenshot', shot, (n) => `${TAG} Queued 1 screenshot. Total pending: ${n}`);
  }

  queueStop(stop: PendingStop): void {
    this.queue(
      'stop',
      stop,
      (n) => `${TAG} Queued the stop of time entry ${stop.timeEntryId}. Stops pending: ${n}`,
    );
  }

  /**
   * Writes a record to the store before its first send, so a page that dies while the send is
   * under way still has it. It does not count as pending until `settle` says it was not
   * delivered. Returns false when the store could not take it (the send goes ahead regardless).
   */
  stage(kind: RecordKind, given: Keyed): boolean {
    const key = given.idempotencyKey;
    if (!key) return false;
    const record = given;
    this.stamp(given);
    try {
      const list = this.readList<Keyed>(LIST_OF[kind]);
      if (!list.some((r) => r.idempotencyKey === key)) {
        list.push(record);
        const cap = CAP_OF[kind];
        if (cap !== undefined && list.length > cap) list.shift();
        this.writeList(LIST_OF[kind], list);
      }
      this.inFlight.add(key);
      return true;
    } catch {
      return false;
    }
  }

  /**
   * Ends a staged send: delivered or refused records leave the store; any other outcome keeps
   * the record queued for the flush, as `queue…` would.
   */
  settle(kind: RecordKind, record: Keyed, outcome: DeliveryOutcome, reason?: unknown): void {
    const key = record.idempotencyKey;
    if (key) this.inFlight.delete(key);
    if (outcome === 'delivered' || outcome === 'rejected') {
      if (outcome === 'rejected') this.logDrop(kind, record, reason);
      if (key) {
        this.removeByKey(LIST_OF[kind], key);
        this.forgetOwner(key);
      }
      return;
    }
    if (kind === 'activity') this.queueActivity(record as QueuedActivityBatch);
    else if (kind === 'screenshot') this.queueScreenshot(record as QueuedScreenshot);
    else if (kind === 'stop') this.queueStop(record as PendingStop);
    else this.queueSession(record as QueuedSession);
  }

  // ---------------------------------------------------------------------------------------
  // The offline session that runs now.

  /** Keeps the running offline session in the store, as it is now (silently: it is not queued yet). */
  saveOpenSession(session: OpenSession): void {
    try {
      this.store.setItem(OFFLINE_STATE_KEYS.openSession, JSON.stringify(session));
      this.stamp(session);
    } catch (error) {
      this.logger.warn(`${TAG} Could not save the running offline session:`, error);
    }
  }

  getOpenSession(): OpenSession | null {
    try {
      const text = this.store.getItem(OFFLINE_STATE_KEYS.openSession);
      if (!text) return null;
      const parsed: unknown = JSON.parse(text);
      return isRecord(parsed) && isTempId(parsed.tempId) ? (parsed as unknown as OpenSession) : null;
    } catch {
      return null;
    }
  }

  /** The running offline session ended normally (it was queued) or is gone. */
  clearOpenSession(): void {
    try {
      this.store.removeItem(OFFLINE_STATE_KEYS.openSession);
    } catch {
      // a stale entry is recovered once, and its session is queued only once (by its id)
    }
  }

  /**
   * An offline session left running by a page that ended (quit, crash, reload) is closed at the
   * moment it was last seen and queued. Returns it, or null when there was none.
   */
  recoverOpenSession(): QueuedSession | null {
    const open = this.getOpenSession();
    if (!open) return null;
    const { lastSeenAt, ...rest } = open;
    const startMs = Date.parse(open.startTime);
    const endMs = Number.isFinite(lastSeenAt) ? lastSeenAt : Date.parse(open.endTime);
    const session: QueuedSession = {
      ...rest,
      endTime: new Date(Math.max(endMs, startMs)).toISOString(),
      durationSeconds: Math.max(0, Math.floor((endMs - startMs) / 1000)),
      queuedAt: this.now(),
    };
    const alreadySent = this.readIdMap()[session.tempId] !== undefined;
    if (!alreadySent && Number.isFinite(startMs)) {
      this.logger.log(
        `${TAG} Closing offline work session ${session.tempId} at ${session.endTime}, when it was last seen.`,
      );
      this.queueSession(session);
    }
    this.clearOpenSession();
    return session;
  }

  // ---------------------------------------------------------------------------------------
  // Sending.

  /**
   * Sends what waits, with the sending code fetched on first use. The syncing flag is set
   * before that code is asked for, so a trigger that comes while it loads finds a flush running
   * and does nothing; a load that fails leaves every record queued, and the next trigger asks
   * for the code again.
   */
  async flush(api: FlushClient): Promise<FlushResult> {
    const result: FlushResult = { sessionsFlushed: 0, activitiesFlushed: 0, screenshotsFlushed: 0 };
    if (!this.onlineProbe() || this.syncing || this.awaitingSignIn) return result;
    this.syncing = true;
    this.notifySubscribers();
    let failed = true;
    try {
      const sender = await this.sender();
      failed = await sender.sendQueued(this.access, api, result);
    } catch (error) {
      this.logger.warn(`${TAG} Flush interrupted:`, error);
    } finally {
      if (failed) {
        this.failedFlushes += 1;
        this.retryAt = this.now() + Math.min(MAX_BACKOFF_MS, BASE_BACKOFF_MS * 2 ** (this.failedFlushes - 1));
      } else {
        this.resetBackoff();
      }
      this.syncing = false;
      this.notifySubscribers();
    }
    return result;
  }

  private sender(): Promise<SenderModule> {
    return (this.senderModule ??= this.loadSender().catch((error: unknown) => {
      this.senderModule = null;
      throw error;
    }));
  }

  /** What the sending code may do with the store: the same reads and writes as the rest. */
  private makeAccess(): QueueAccess {
    return {
      logger: this.logger,
      store: this.store,
      now: () => this.now(),
      pending: (key) => this.pending(key),
      readRaw: (key) => this.readRaw(key),
      readList: (key) => this.readList(key),
      writeList: (key, list) => this.writeList(key, list),
      removeByKey: (key, idempotencyKey) => this.removeByKey(key, idempotencyKey),
      readIdMap: () => this.readIdMap(),
      readOwners: () => this.readOwners(),
      getOpenSession: () => this.getOpenSession(),
      noteReachability: (reached) => this.noteReachability(reached),
      noteAuthExpired: () => this.noteAuthExpired(),
      logDrop: (kind, record, reason) => this.logDrop(kind, record, reason),
    };
  }

  private logDrop(kind: RecordKind, record: Keyed, reason: unknown): void {
    const queuedAt = (record as { queuedAt?: unknown }).queuedAt;
    this.logger.warn(
      `${TAG} Dropped a queued ${NAME_OF[kind]} (queued at ${String(queuedAt ?? 'unknown')}): ` +
        `the backend refused it (${typeof reason === 'string' ? reason : statusText(reason)}).`,
    );
  }

  private readIdMap(): Record<string, IdMapEntry> {
    try {
      const text = this.store.getItem(OFFLINE_STATE_KEYS.idMap);
      const parsed: unknown = text ? JSON.parse(text) : {};
      if (!isRecord(parsed)) return {};
      const map: Record<string, IdMapEntry> = {};
      for (const [tempId, value] of Object.entries(parsed)) {
        if (isRecord(value) && (typeof value.id === 'string' || value.id === null)) {
          map[tempId] = { id: value.id, at: typeof value.at === 'number' ? value.at : 0 };
        }
      }
      return map;
    } catch {
      return {};
    }
  }

  private status(): QueueStatus {
    return { isOnline: this.isOnline(), pendingCount: this.getPendingCount(), isSyncing: this.syncing };
  }

  private notifySubscribers(): void {
    // Building a status parses all the lists; nobody listening, nothing to build.
    if (this.listeners.size === 0) return;
    const status = this.status();
    for (const listener of [...this.listeners]) {
      try {
        listener({ ...status });
      } catch {
        // one broken listener must not keep the others uninformed
      }
    }
  }

  /** The stored list as it is, or null when the key is missing or not a JSON array. */
  private readRaw(key: string): unknown[] | null {
    let text: string | null;
    try {
      text = this.store.getItem(key);
    } catch {
      return null;
    }
    if (text === null) return null;
    try {
      const parsed: unknown = JSON.parse(text);
      return Array.isArray(parsed) ? parsed : null;
    } catch {
      return null;
    }
  }

  /** The stored records, without entries that are not records. */
  private readList<T>(key: string): T[] {
    return (this.readRaw(key) ?? []).filter(isRecord) as T[];
  }

  /** The signed-in account's stored records, less those whose first send is under way. */
  private pending<T extends Keyed>(key: string): T[] {
    const owners = this.owner === undefined ? {} : this.readOwners();
    const list = this.readList<T>(key).filter((r) => this.isMine(r, owners));
    if (this.inFlight.size === 0) return list;
    return list.filter((r) => !r.idempotencyKey || !this.inFlight.has(r.idempotencyKey));
  }

  private isMine(record: Keyed, owners: Record<string, unknown>): boolean {
    if (this.owner === undefined) return true;
    if (this.owner === null) return false;
    const owner = record.idempotencyKey ? owners[record.idempotencyKey] : undefined;
    return typeof owner !== 'string' || owner === this.owner;
  }

  /** Notes the signed-in account as the record's; a record that has one keeps it. */
  private stamp(record: Keyed): void {
    const key = record.idempotencyKey;
    if (typeof this.owner !== 'string' || !key) return;
    const owners = this.readOwners();
    if (typeof owners[key] === 'string') return;
    owners[key] = this.owner;
    try {
      this.store.setItem(OFFLINE_STATE_KEYS.owners, JSON.stringify(owners));
    } catch (error) {
      // The record itself is what must be kept; without its account it goes with any sign-in.
      this.logger.warn(`${TAG} Could not note which account a record belongs to:`, error);
    }
  }

  /**
   * A record that has left the store needs no account. Without this, every record sent while
   * online (a sample each five seconds) left its key behind until the next flush with
   * something to send, and the map, read and written again for each new record, grew all day.
   */
  private forgetOwner(key: string): void {
    const owners = this.readOwners();
    if (!(key in owners)) return;
    delete owners[key];
    try {
      this.store.setItem(OFFLINE_STATE_KEYS.owners, JSON.stringify(owners));
    } catch {
      // the next flush prunes it
    }
  }

  private readOwners(): Record<string, unknown> {
    try {
      const parsed: unknown = JSON.parse(this.store.getItem(OFFLINE_STATE_KEYS.owners) ?? '{}');
      return isRecord(parsed) ? parsed : {};
    } catch {
      return {};
    }
  }

  private removeByKey(key: string, idempotencyKey: string | undefined): void {
    if (!idempotencyKey) return;
    const raw = this.readRaw(key);
    if (raw === null) return;
    const kept = raw.filter((r) => !isRecord(r) || r.idempotencyKey !== idempotencyKey);
    if (kept.length === raw.length) return;
    this.writeList(key, kept);
  }

  private queue(kind: RecordKind, given: Keyed, line: (n: number) => string): void {
    const key = LIST_OF[kind];
    const record = given;
    this.stamp(given);
    try {
      const list = this.readList<Keyed>(key);
      const known = record.idempotencyKey
        ? list.some((r) => r.idempotencyKey === record.idempotencyKey)
        : kind === 'session' &&
          list.some((r) => (r as QueuedSession).tempId === (record as QueuedSession).tempId);
      if (!known) {
        list.push(record);
        const cap = CAP_OF[kind];
        if (cap !== undefined && list.length > cap) list.shift();
        this.writeList(key, list);
      }
      this.logger.log(line(this.pending(key).length));
      this.notifySubscribers();
    } catch (error) {
      this.logger.warn(
        `${TAG} Failed to buffer ${kind === 'session' ? 'work session' : kind} offline:`,
        error,
      );
    }
  }

  /**
   * Writes a list; when the store is full, gives up the oldest queued screenshots (the bulk of
   * the store) one by one until the write fits. Throws only when nothing is left to give up.
   * A list being written that is the screenshot list itself keeps its last (newest) entry.
   */
  private writeList(key: string, list: unknown): void {
    for (;;) {
      try {
        this.store.setItem(key, JSON.stringify(list));
        return;
      } catch (error) {
        if (!isQuotaExceeded(error) || !this.dropOldestScreenshot(key, list)) throw error;
      }
    }
  }

  private dropOldestScreenshot(key: string, pendingWrite: unknown): boolean {
    let dropped: QueuedScreenshot | undefined;
    let left: number;
    if (key === OFFLINE_KEYS.screenshots && Array.isArray(pendingWrite)) {
      if (pendingWrite.length <= 1) return false;
      dropped = pendingWrite.shift() as QueuedScreenshot;
      left = pendingWrite.length;
    } else {
      const shots = this.readList<QueuedScreenshot>(OFFLINE_KEYS.screenshots);
      if (shots.length === 0) return false;
      dropped = shots.shift();
      try {
        this.store.setItem(OFFLINE_KEYS.screenshots, JSON.stringify(shots));
      } catch {
        return false;
      }
      left = shots.length;
    }
    this.logger.warn(
      `${TAG} Store full: dropped the oldest queued screenshot (queued at ${dropped?.queuedAt ?? 'unknown'}) to make room. ` +
        `Screenshots pending: ${left}`,
    );
    return true;
  }
}

/** The UI layer's one offline queue. */
export const offlineSync = new OfflineSync();
