import { defaultStore, type ActivityRecord, type ApiClient, type KeyValueStore } from '../api/client';

export const OFFLINE_KEYS = {
  sessions: 'crewloom_offline_sessions',
  activities: 'crewloom_offline_activities',
  screenshots: 'crewloom_offline_screenshots',
} as const;

export const MAX_ACTIVITY_BATCHES = 500;
export const MAX_SCREENSHOTS = 25;
export const TEMP_ID_PREFIX = 'offline_session_';

export interface QueuedSession {
  tempId: string;
  projectId?: string | undefined;
  taskId?: string | undefined;
  startTime: string;
  endTime: string;
  durationSeconds: number;
  notes: string;
  isBillable?: boolean;
  queuedAt: number;
}

export interface QueuedActivityBatch {
  timeEntryId: string;
  activities: ActivityRecord[];
  queuedAt: number;
}

export interface QueuedScreenshot {
  timeEntryId: string;
  imageBase64: string;
  activityScore: number;
  mouseEvents: number;
  keyboardEvents: number;
  isBlurred: boolean;
  queuedAt: number;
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

export type FlushClient = Pick<ApiClient, 'logManualTime' | 'logActivities' | 'logScreenshot'>;

export interface OfflineSyncOptions {
  store?: KeyValueStore;
  isOnline?: () => boolean;
  logger?: Pick<Console, 'log' | 'warn'>;
}

const TAG = '[Offline Sync]';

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

function serverIdOf(reply: unknown): string | undefined {
  const pick = (value: unknown): string | undefined =>
    (typeof value === 'string' && value !== '') || typeof value === 'number' ? String(value) : undefined;
  if (reply === null || typeof reply !== 'object') return undefined;
  const { data, id } = reply as { data?: unknown; id?: unknown };
  const inner = data !== null && typeof data === 'object' ? pick((data as { id?: unknown }).id) : undefined;
  return inner ?? pick(id);
}

export class OfflineSync {
  private syncing = false;
  private readonly listeners = new Set<QueueListener>();
  private readonly store: KeyValueStore;
  private readonly onlineProbe: () => boolean;
  private readonly logger: Pick<Console, 'log' | 'warn'>;

  constructor(options: OfflineSyncOptions = {}) {
    this.store = options.store ?? defaultStore();
    this.onlineProbe = options.isOnline ?? browserOnline;
    this.logger = options.logger ?? console;
  }

  isOnline(): boolean {
    return this.onlineProbe();
  }

  subscribe(listener: QueueListener): () => void {
    this.listeners.add(listener);
    listener(this.status());
    return () => {
      this.listeners.delete(listener);
    };
  }

  getQueuedSessions(): QueuedSession[] {
    return this.readList<QueuedSession>(OFFLINE_KEYS.sessions);
  }

  getQueuedActivities(): QueuedActivityBatch[] {
    return this.readList<QueuedActivityBatch>(OFFLINE_KEYS.activities);
  }

  getQueuedScreenshots(): QueuedScreenshot[] {
    return this.readList<QueuedScreenshot>(OFFLINE_KEYS.screenshots);
  }

  getPendingCount(): number {
    return (
      this.getQueuedSessions().length + this.getQueuedActivities().length + this.getQueuedScreenshots().length
    );
  }

  queueSession(session: QueuedSession): void {
    this.queue(
      OFFLINE_KEYS.sessions,
      session,
      undefined,
      (n) => `${TAG} Queued offline work session (${session.tempId}). Total sessions pending: ${n}`,
      `${TAG} Failed to buffer work session offline:`,
    );
  }

  queueActivity(batch: QueuedActivityBatch): void {
    this.queue(
      OFFLINE_KEYS.activities,
      batch,
      MAX_ACTIVITY_BATCHES,
      (n) => `${TAG} Queued 1 activity batch. Total pending: ${n}`,
      `${TAG} Failed to buffer activity offline:`,
    );
  }

  queueScreenshot(shot: QueuedScreenshot): void {
    this.queue(
      OFFLINE_KEYS.screenshots,
      shot,
      MAX_SCREENSHOTS,
      (n) => `${TAG} Queued 1 screenshot. Total pending: ${n}`,
      `${TAG} Failed to buffer screenshot offline:`,
    );
  }

  async flush(api: FlushClient): Promise<FlushResult> {
    const result: FlushResult = { sessionsFlushed: 0, activitiesFlushed: 0, screenshotsFlushed: 0 };
    if (!this.isOnline() || this.syncing) return result;
    this.syncing = true;
    this.notifySubscribers();
    try {
      const serverIds = new Map<string, string>();

      const sessions = this.readList<QueuedSession>(OFFLINE_KEYS.sessions);
      const keptSessions: QueuedSession[] = [];
      for (const session of sessions) {
        let serverId: string | undefined;
        try {
          const reply = await api.logManualTime({
            projectId: session.projectId,
            taskId: session.taskId,
            startTime: session.startTime,
            endTime: session.endTime,
            notes: session.notes || 'Offline Work Session (Auto-Synced)',
            isBillable: session.isBillable ?? true,
          });
          serverId = serverIdOf(reply);
        } catch {
          serverId = undefined;
        }
        if (serverId !== undefined) {
          serverIds.set(session.tempId, serverId);
          result.sessionsFlushed += 1;
        } else {
          keptSessions.push(session);
        }
      }
      if (sessions.length > 0) this.writeBack(OFFLINE_KEYS.sessions, sessions, keptSessions, undefined);

      result.activitiesFlushed = await this.sendList<QueuedActivityBatch>(
        OFFLINE_KEYS.activities,
        MAX_ACTIVITY_BATCHES,
        serverIds,
        (id, batch) => api.logActivities(id, batch.activities),
      );

      result.screenshotsFlushed = await this.sendList<QueuedScreenshot>(
        OFFLINE_KEYS.screenshots,
        MAX_SCREENSHOTS,
        serverIds,
        (id, shot) =>
          api.logScreenshot(
            id,
            shot.imageBase64,
            shot.activityScore,
            shot.mouseEvents,
            shot.keyboardEvents,
            shot.isBlurred,
          ),
      );

      if (result.sessionsFlushed > 0 || result.activitiesFlushed > 0 || result.screenshotsFlushed > 0) {
        this.logger.log(
          `${TAG} ✨ Successfully synced to cloud: ${result.sessionsFlushed} sessions, ` +
            `${result.activitiesFlushed} activities, ${result.screenshotsFlushed} screenshots!`,
        );
      }
    } catch (error) {
      // A store that cannot be written mid-flush keeps what it held; the next trigger retries.
      this.logger.warn(`${TAG} Flush interrupted:`, error);
    } finally {
      this.syncing = false;
      this.notifySubscribers();
    }
    return result;
  }

  private async sendList<T extends { timeEntryId: string }>(
    key: string,
    cap: number,
    serverIds: Map<string, string>,
    send: (id: string, record: T) => Promise<unknown>,
  ): Promise<number> {
    const records = this.readList<T>(key);
    const kept: T[] = [];
    let sent = 0;
    for (const record of records) {
      const mapped = serverIds.get(record.timeEntryId);
      const id = mapped ?? record.timeEntryId;
      if (typeof id === 'string' && id.startsWith(TEMP_ID_PREFIX) && mapped === undefined) {
        kept.push(record);
        continue;
      }
      try {
        await send(id, record);
        sent += 1;
      } catch {
        kept.push(record);
      }
    }
    if (records.length > 0) this.writeBack(key, records, kept, cap);
    return sent;
  }

  private status(): QueueStatus {
    return { isOnline: this.isOnline(), pendingCount: this.getPendingCount(), isSyncing: this.syncing };
  }

  private notifySubscribers(): void {
    // Building a status parses all three lists; nobody listening, nothing to build.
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

  private readList<T>(key: string): T[] {
    let text: string | null;
    try {
      text = this.store.getItem(key);
    } catch {
      return [];
    }
    if (text === null) return [];
    try {
      const parsed: unknown = JSON.parse(text);
      return Array.isArray(parsed) ? (parsed as T[]) : [];
    } catch {
      return [];
    }
  }

  private queue<T>(
    key: string,
    record: T,
    cap: number | undefined,
    line: (n: number) => string,
    failure: string,
  ): void {
    try {
      const list = this.readList<T>(key);
      list.push(record);
      if (cap !== undefined && list.length > cap) list.shift();
      this.writeList(key, list);
      this.logger.log(line(list.length));
      this.notifySubscribers();
    } catch (error) {
      this.logger.warn(failure, error);
    }
  }

  /**
   * Writes a list; when the store is full, gives up the oldest queued screenshots (the bulk of
   * the store) one by one until the write fits. Throws only when nothing is left to give up.
   * A list being written that is the screenshot list itself keeps its last (newest) entry.
   */
  private writeList<T>(key: string, list: T[]): void {
    for (;;) {
      try {
        this.store.setItem(key, JSON.stringify(list));
        return;
      } catch (error) {
        if (!isQuotaExceeded(error) || !this.dropOldestScreenshot(key, list)) throw error;
      }
    }
  }

  private dropOldestScreenshot<T>(key: string, pendingWrite: T[]): boolean {
    let dropped: QueuedScreenshot | undefined;
    let left: number;
    if (key === OFFLINE_KEYS.screenshots) {
      if (pendingWrite.length <= 1) return false;
      dropped = pendingWrite.shift() as QueuedScreenshot;
      left = pendingWrite.length;
    } else {
      const shots = this.getQueuedScreenshots();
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

  /**
   * Writes back what a flush kept, plus whatever was queued under the same key while the flush
   * was sending (entries present now that were not in the flush's own read).
   */
  private writeBack<T>(key: string, readAtStart: T[], kept: T[], cap: number | undefined): void {
    const seen = new Map<string, number>();
    for (const record of readAtStart) {
      const text = JSON.stringify(record);
      seen.set(text, (seen.get(text) ?? 0) + 1);
    }
    const appended: T[] = [];
    for (const record of this.readList<T>(key)) {
      const text = JSON.stringify(record);
      const left = seen.get(text) ?? 0;
      if (left > 0) seen.set(text, left - 1);
      else appended.push(record);
    }
    const merged = [...kept, ...appended];
    if (cap !== undefined && merged.length > cap) merged.splice(0, merged.length - cap);
    this.writeList(key, merged);
  }
}

/** The UI layer's one offline queue. */
export const offlineSync = new OfflineSync();
