import {
  ApiError,
  defaultStore,
  isUnreachable,
  newIdempotencyKey,
  outcomeOfFailure,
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
/** A flush that meets this many unreachable sends in a row stops: the backend is gone. */
const UNREACHABLE_RUN_LIMIT = 3;
/** Longest pause between retries of a backend that keeps failing. */
const MAX_BACKOFF_MS = 5 * 60 * 1000;
const BASE_BACKOFF_MS = 15_000;
/** A guard above the client's own deadlines: no send can hold the flush for ever. */
const SEND_GUARD_MS = 65_000;
/**
 * How long a sent session's server identifier is remembered after nothing refers to it: a
 * screenshot still being taken at the stop can arrive after its session went out.
 */
const ID_MAP_KEEP_MS = 7 * 24 * 60 * 60 * 1000;

/** A sent session's entry (null: the backend refused the session) and when it was learnt. */
interface IdMapEntry {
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
}

type RecordKind = 'session' | 'activity' | 'screenshot' | 'stop';
type Keyed = { idempotencyKey?: string };

const TAG = '[Offline Sync]';

const LIST_OF: Record<RecordKind, string> = {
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

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function serverIdOf(reply: unknown): string | undefined {
  const pick = (value: unknown): string | undefined =>
    (typeof value === 'string' && value !== '') || typeof value === 'number' ? String(value) : undefined;
  if (!isRecord(reply)) return undefined;
  const { data, id } = reply;
  const inner = isRecord(data) ? pick(data.id) : undefined;
  return inner ?? pick(id);
}

function isTempId(id: unknown): id is string {
  return typeof id === 'string' && id.startsWith(TEMP_ID_PREFIX);
}

function statusText(error: unknown): string {
  if (error instanceof ApiError && typeof error.status === 'number') {
    return `HTTP ${error.status}${error.message ? `: ${error.message}` : ''}`;
  }
  return error instanceof Error ? error.message : String(error);
}

/** Settles with the send's own result, or fails once the guard passes. */
function guarded<T>(work: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expired = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new ApiError('No reply in time', undefined, true, true)), ms);
  });
  return Promise.race([work, expired]).finally(() => clearTimeout(timer));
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

  constructor(options: OfflineSyncOptions = {}) {
    this.store = options.store ?? defaultStore();
    this.onlineProbe = options.isOnline ?? browserOnline;
    this.logger = options.logger ?? console;
    this.now = options.now ?? (() => Date.now());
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
      if (key) this.removeByKey(LIST_OF[kind], key);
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

  async flush(api: FlushClient): Promise<FlushResult> {
    const result: FlushResult = { sessionsFlushed: 0, activitiesFlushed: 0, screenshotsFlushed: 0 };
    if (!this.onlineProbe() || this.syncing || this.awaitingSignIn) return result;
    this.syncing = true;
    this.notifySubscribers();
    const run = { unreachableInARow: 0, stopped: false, failed: false, stopsFlushed: 0 };
    try {
      this.normalise();

      for (const session of this.pending<QueuedSession>(OFFLINE_KEYS.sessions)) {
        if (run.stopped) break;
        const entry = {
          projectId: session.projectId,
          taskId: session.taskId,
          startTime: session.startTime,
          endTime: session.endTime,
          notes: session.notes || 'Offline Work Session (Auto-Synced)',
          isBillable: session.isBillable ?? true,
        };
        const sent = await this.attempt(run, 'session', session, () =>
          api.logManualTime(entry, { idempotencyKey: session.idempotencyKey }),
        );
        if (sent.outcome === 'delivered') {
          const serverId = serverIdOf(sent.reply);
          if (serverId === undefined) {
            this.logger.warn(
              `${TAG} The backend stored work session ${session.tempId} but named no entry; it stays queued.`,
            );
            continue;
          }
          // The mapping is written before the session leaves the store: a page that dies in
          // between sends the session again under the same key and gets the same entry back.
          this.writeIdMap({ ...this.readIdMap(), [session.tempId]: { id: serverId, at: this.now() } });
          this.removeByKey(OFFLINE_KEYS.sessions, session.idempotencyKey);
          result.sessionsFlushed += 1;
        } else if (sent.outcome === 'rejected') {
          // Its batches can never be attached to an entry; they go with it.
          this.writeIdMap({ ...this.readIdMap(), [session.tempId]: { id: null, at: this.now() } });
          this.removeByKey(OFFLINE_KEYS.sessions, session.idempotencyKey);
        }
      }

      if (api.stopTimer) {
        const stopTimer = api.stopTimer.bind(api);
        for (const stop of this.pending<PendingStop>(OFFLINE_STATE_KEYS.stops)) {
          if (run.stopped) break;
          const sent = await this.attempt(run, 'stop', stop, async () => {
            const reply = await stopTimer(stop.notes, stop.timeEntryId, {
              endTime: stop.endTime,
              isBillable: stop.isBillable,
              idempotencyKey: stop.idempotencyKey,
            });
            if (isRecord(reply) && reply.offline === true) {
              throw new ApiError('The stop did not reach the backend', undefined, true);
            }
            return reply;
          });
          if (sent.outcome === 'delivered') {
            this.removeByKey(OFFLINE_STATE_KEYS.stops, stop.idempotencyKey);
            run.stopsFlushed += 1;
          } else if (sent.outcome === 'rejected') {
            this.removeByKey(OFFLINE_STATE_KEYS.stops, stop.idempotencyKey);
          }
        }
      }

      result.activitiesFlushed = await this.sendList<QueuedActivityBatch>(run, 'activity', (id, batch) =>
        api.logActivities(id, batch.activities, { idempotencyKey: batch.idempotencyKey }),
      );
      result.screenshotsFlushed = await this.sendList<QueuedScreenshot>(run, 'screenshot', (id, shot) =>
        api.logScreenshot(
          id,
          shot.imageBase64,
          shot.activityScore,
          shot.mouseEvents,
          shot.keyboardEvents,
          shot.isBlurred,
          { idempotencyKey: shot.idempotencyKey },
        ),
      );
      this.pruneIdMap();
      this.pruneOwners();

      if (result.sessionsFlushed > 0 || result.activitiesFlushed > 0 || result.screenshotsFlushed > 0) {
        this.logger.log(
          `${TAG} ✨ Successfully synced to cloud: ${result.sessionsFlushed} sessions, ` +
            `${result.activitiesFlushed} activities, ${result.screenshotsFlushed} screenshots!`,
        );
      }
      if (run.stopsFlushed > 0) this.logger.log(`${TAG} Delivered ${run.stopsFlushed} pending stop(s).`);
    } catch (error) {
      // A store that cannot be written mid-flush keeps what it held; the next trigger retries.
      run.failed = true;
      this.logger.warn(`${TAG} Flush interrupted:`, error);
    } finally {
      if (run.failed) {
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

  /** One send of one queued record, classified; stops the flush when the backend is gone. */
  private async attempt(
    run: { unreachableInARow: number; stopped: boolean; failed: boolean },
    kind: RecordKind,
    record: Keyed,
    send: () => Promise<unknown>,
  ): Promise<{ outcome: DeliveryOutcome; reply?: unknown }> {
    try {
      const reply = await guarded(send(), SEND_GUARD_MS);
      run.unreachableInARow = 0;
      this.noteReachability(true);
      return { outcome: 'delivered', reply };
    } catch (error) {
      const outcome = outcomeOfFailure(error);
      if (outcome === 'auth') {
        run.stopped = true;
        this.noteAuthExpired();
      } else if (outcome === 'rejected') {
        this.logDrop(kind, record, error);
      } else {
        run.failed = true;
        if (isUnreachable(error)) {
          this.noteReachability(false);
          run.unreachableInARow += 1;
          const timedOut = error instanceof ApiError && error.timedOut;
          if (timedOut || run.unreachableInARow >= UNREACHABLE_RUN_LIMIT) run.stopped = true;
        } else if (error instanceof ApiError && error.status === 429) {
          run.stopped = true;
        }
      }
      return { outcome };
    }
  }

  private async sendList<T extends { timeEntryId: string } & Keyed>(
    run: { unreachableInARow: number; stopped: boolean; failed: boolean },
    kind: 'activity' | 'screenshot',
    send: (id: string, record: T) => Promise<unknown>,
  ): Promise<number> {
    let sent = 0;
    for (const record of this.pending<T>(LIST_OF[kind])) {
      if (run.stopped) break;
      // Read for each record: a session sent earlier in this flush has just been mapped.
      const entry = this.readIdMap()[record.timeEntryId];
      const mapped = entry?.id;
      if (entry && mapped === null) {
        this.logDrop(kind, record, 'its work session was refused by the backend');
        this.removeByKey(LIST_OF[kind], record.idempotencyKey);
        continue;
      }
      const id = mapped ?? record.timeEntryId;
      if (isTempId(id)) continue; // its session has not gone out yet
      const result = await this.attempt(run, kind, record, () => send(id, record));
      if (result.outcome === 'delivered') {
        this.removeByKey(LIST_OF[kind], record.idempotencyKey);
        sent += 1;
      } else if (result.outcome === 'rejected') {
        this.removeByKey(LIST_OF[kind], record.idempotencyKey);
      }
    }
    return sent;
  }

  private logDrop(kind: RecordKind, record: Keyed, reason: unknown): void {
    const queuedAt = (record as { queuedAt?: unknown }).queuedAt;
    this.logger.warn(
      `${TAG} Dropped a queued ${NAME_OF[kind]} (queued at ${String(queuedAt ?? 'unknown')}): ` +
        `the backend refused it (${typeof reason === 'string' ? reason : statusText(reason)}).`,
    );
  }

  /**
   * Gives every stored record an idempotency key (records queued by older versions have none)
   * and leaves out entries that are not records at all, each with a line. Runs at the start of
   * a flush, before anything is sent, so a key is stored before its first use.
   */
  private normalise(): void {
    for (const key of [...Object.values(OFFLINE_KEYS), OFFLINE_STATE_KEYS.stops]) {
      const raw = this.readRaw(key);
      if (raw === null) continue;
      let changed = false;
      const list: unknown[] = [];
      raw.forEach((entry, index) => {
        if (!isRecord(entry)) {
          this.logger.warn(
            `${TAG} Skipped an unreadable entry (${JSON.stringify(entry)}) at position ${index} of ${key}.`,
          );
          changed = true;
          return;
        }
        if (typeof entry.idempotencyKey !== 'string' || entry.idempotencyKey === '') {
          entry.idempotencyKey = newIdempotencyKey();
          changed = true;
        }
        list.push(entry);
      });
      if (changed) this.writeList(key, list);
    }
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

  private writeIdMap(map: Record<string, IdMapEntry>): void {
    if (Object.keys(map).length === 0) this.store.removeItem(OFFLINE_STATE_KEYS.idMap);
    else this.writeList(OFFLINE_STATE_KEYS.idMap, map);
  }

  /** Forgets mappings that nothing queued has referred to for a week. */
  private pruneIdMap(): void {
    const map = this.readIdMap();
    const ids = Object.keys(map);
    if (ids.length === 0) return;
    const used = new Set<string>();
    for (const list of [OFFLINE_KEYS.activities, OFFLINE_KEYS.screenshots]) {
      for (const r of this.readList<{ timeEntryId?: unknown }>(list)) {
        if (typeof r.timeEntryId === 'string') used.add(r.timeEntryId);
      }
    }
    for (const s of this.readList<{ tempId?: unknown }>(OFFLINE_KEYS.sessions)) {
      if (typeof s.tempId === 'string') used.add(s.tempId);
    }
    const now = this.now();
    const kept: Record<string, IdMapEntry> = {};
    for (const id of ids) {
      const entry = map[id] as IdMapEntry;
      if (used.has(id)) kept[id] = { ...entry, at: now };
      else if (now - entry.at < ID_MAP_KEEP_MS) kept[id] = entry;
    }
    if (Object.keys(kept).length !== ids.length) this.writeIdMap(kept);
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

  private readOwners(): Record<string, unknown> {
    try {
      const parsed: unknown = JSON.parse(this.store.getItem(OFFLINE_STATE_KEYS.owners) ?? '{}');
      return isRecord(parsed) ? parsed : {};
    } catch {
      return {};
    }
  }

  /** Forgets the accounts of records that are no longer stored. */
  private pruneOwners(): void {
    const owners = this.readOwners();
    const keys = Object.keys(owners);
    if (keys.length === 0) return;
    const stored = new Set<string>();
    for (const list of [...Object.values(OFFLINE_KEYS), OFFLINE_STATE_KEYS.stops]) {
      for (const r of this.readList<Keyed>(list)) if (r.idempotencyKey) stored.add(r.idempotencyKey);
    }
    const open = this.getOpenSession();
    if (open?.idempotencyKey) stored.add(open.idempotencyKey);
    if (keys.every((k) => stored.has(k))) return;
    const kept: Record<string, unknown> = {};
    for (const k of keys) if (stored.has(k)) kept[k] = owners[k];
    this.store.setItem(OFFLINE_STATE_KEYS.owners, JSON.stringify(kept));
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
