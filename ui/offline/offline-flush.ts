// The sending side of the offline queue. It lives in a chunk of its own, fetched with the first
// flush: the queue's storing side (queuing, staging, the running offline session, pending stops)
// never waits for it, so nothing is lost or doubled when it arrives late or not at all.
import {
  ApiError,
  isUnreachable,
  newIdempotencyKey,
  outcomeOfFailure,
  type DeliveryOutcome,
} from '../api/client';
import {
  LIST_OF,
  OFFLINE_KEYS,
  OFFLINE_STATE_KEYS,
  TAG,
  isRecord,
  isTempId,
  type FlushClient,
  type FlushResult,
  type IdMapEntry,
  type Keyed,
  type PendingStop,
  type QueueAccess,
  type QueuedActivityBatch,
  type QueuedScreenshot,
  type QueuedSession,
  type RecordKind,
} from './offline-sync';

/** A flush that meets this many unreachable sends in a row stops: the backend is gone. */
const UNREACHABLE_RUN_LIMIT = 3;
/** A guard above the client's own deadlines: no send can hold the flush for ever. */
const SEND_GUARD_MS = 65_000;
/**
 * How long a sent session's server identifier is remembered after nothing refers to it: a
 * screenshot still being taken at the stop can arrive after its session went out.
 */
const ID_MAP_KEEP_MS = 7 * 24 * 60 * 60 * 1000;

interface Run {
  unreachableInARow: number;
  stopped: boolean;
  failed: boolean;
  stopsFlushed: number;
}

function serverIdOf(reply: unknown): string | undefined {
  const pick = (value: unknown): string | undefined =>
    (typeof value === 'string' && value !== '') || typeof value === 'number' ? String(value) : undefined;
  if (!isRecord(reply)) return undefined;
  const { data, id } = reply;
  const inner = isRecord(data) ? pick(data.id) : undefined;
  return inner ?? pick(id);
}

/** Settles with the send's own result, or fails once the guard passes. */
function guarded<T>(work: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expired = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new ApiError('No reply in time', undefined, true, true)), ms);
  });
  return Promise.race([work, expired]).finally(() => clearTimeout(timer));
}

/**
 * Sends what the queue holds for the signed-in account: sessions first (their batches need
 * their entries), then pending stops, activity batches and screenshots, each list in queue
 * order, one request at a time. Each record leaves the store as soon as it is acknowledged.
 * Fills in `result` and tells whether the flush failed (the caller backs off).
 */
export async function sendQueued(q: QueueAccess, api: FlushClient, result: FlushResult): Promise<boolean> {
  const run: Run = { unreachableInARow: 0, stopped: false, failed: false, stopsFlushed: 0 };
  try {
    normalise(q);

    for (const session of q.pending<QueuedSession>(OFFLINE_KEYS.sessions)) {
      if (run.stopped) break;
      const entry = {
        projectId: session.projectId,
        taskId: session.taskId,
        startTime: session.startTime,
        endTime: session.endTime,
        notes: session.notes || 'Offline Work Session (Auto-Synced)',
        isBillable: session.isBillable ?? true,
      };
      const sent = await attempt(q, run, 'session', session, () =>
        api.logManualTime(entry, { idempotencyKey: session.idempotencyKey }),
      );
      if (sent.outcome === 'delivered') {
        const serverId = serverIdOf(sent.reply);
        if (serverId === undefined) {
          q.logger.warn(
            `${TAG} The backend stored work session ${session.tempId} but named no entry; it stays queued.`,
          );
          continue;
        }
        // The mapping is written before the session leaves the store: a page that dies in
        // between sends the session again under the same key and gets the same entry back.
        writeIdMap(q, { ...q.readIdMap(), [session.tempId]: { id: serverId, at: q.now() } });
        q.removeByKey(OFFLINE_KEYS.sessions, session.idempotencyKey);
        result.sessionsFlushed += 1;
      } else if (sent.outcome === 'rejected') {
        // Its batches can never be attached to an entry; they go with it.
        writeIdMap(q, { ...q.readIdMap(), [session.tempId]: { id: null, at: q.now() } });
        q.removeByKey(OFFLINE_KEYS.sessions, session.idempotencyKey);
      }
    }

    if (api.stopTimer) {
      const stopTimer = api.stopTimer.bind(api);
      for (const stop of q.pending<PendingStop>(OFFLINE_STATE_KEYS.stops)) {
        if (run.stopped) break;
        const sent = await attempt(q, run, 'stop', stop, async () => {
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
          q.removeByKey(OFFLINE_STATE_KEYS.stops, stop.idempotencyKey);
          run.stopsFlushed += 1;
        } else if (sent.outcome === 'rejected') {
          q.removeByKey(OFFLINE_STATE_KEYS.stops, stop.idempotencyKey);
        }
      }
    }

    result.activitiesFlushed = await sendList<QueuedActivityBatch>(q, run, 'activity', (id, batch) =>
      api.logActivities(id, batch.activities, { idempotencyKey: batch.idempotencyKey }),
    );
    result.screenshotsFlushed = await sendList<QueuedScreenshot>(q, run, 'screenshot', (id, shot) =>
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
    pruneIdMap(q);
    pruneOwners(q);

    if (result.sessionsFlushed > 0 || result.activitiesFlushed > 0 || result.screenshotsFlushed > 0) {
      q.logger.log(
        `${TAG} ✨ Successfully synced to cloud: ${result.sessionsFlushed} sessions, ` +
          `${result.activitiesFlushed} activities, ${result.screenshotsFlushed} screenshots!`,
      );
    }
    if (run.stopsFlushed > 0) q.logger.log(`${TAG} Delivered ${run.stopsFlushed} pending stop(s).`);
  } catch (error) {
    // A store that cannot be written mid-flush keeps what it held; the next trigger retries.
    run.failed = true;
    q.logger.warn(`${TAG} Flush interrupted:`, error);
  }
  return run.failed;
}

/** One send of one queued record, classified; stops the flush when the backend is gone. */
async function attempt(
  q: QueueAccess,
  run: Run,
  kind: RecordKind,
  record: Keyed,
  send: () => Promise<unknown>,
): Promise<{ outcome: DeliveryOutcome; reply?: unknown }> {
  try {
    const reply = await guarded(send(), SEND_GUARD_MS);
    run.unreachableInARow = 0;
    q.noteReachability(true);
    return { outcome: 'delivered', reply };
  } catch (error) {
    const outcome = outcomeOfFailure(error);
    if (outcome === 'auth') {
      run.stopped = true;
      q.noteAuthExpired();
    } else if (outcome === 'rejected') {
      q.logDrop(kind, record, error);
    } else {
      run.failed = true;
      if (isUnreachable(error)) {
        q.noteReachability(false);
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

async function sendList<T extends { timeEntryId: string } & Keyed>(
  q: QueueAccess,
  run: Run,
  kind: 'activity' | 'screenshot',
  send: (id: string, record: T) => Promise<unknown>,
): Promise<number> {
  let sent = 0;
  for (const record of q.pending<T>(LIST_OF[kind])) {
    if (run.stopped) break;
    // Read for each record: a session sent earlier in this flush has just been mapped.
    const entry = q.readIdMap()[record.timeEntryId];
    const mapped = entry?.id;
    if (entry && mapped === null) {
      q.logDrop(kind, record, 'its work session was refused by the backend');
      q.removeByKey(LIST_OF[kind], record.idempotencyKey);
      continue;
    }
    const id = mapped ?? record.timeEntryId;
    if (isTempId(id)) continue; // its session has not gone out yet
    const outcome = (await attempt(q, run, kind, record, () => send(id, record))).outcome;
    if (outcome === 'delivered' || outcome === 'rejected')
      q.removeByKey(LIST_OF[kind], record.idempotencyKey);
    if (outcome === 'delivered') sent += 1;
  }
  return sent;
}

/**
 * Gives every stored record an idempotency key (records queued by older versions have none)
 * and leaves out entries that are not records at all, each with a line. Runs at the start of
 * a flush, before anything is sent, so a key is stored before its first use.
 */
function normalise(q: QueueAccess): void {
  for (const key of [...Object.values(OFFLINE_KEYS), OFFLINE_STATE_KEYS.stops]) {
    const raw = q.readRaw(key);
    if (raw === null) continue;
    let changed = false;
    const list: unknown[] = [];
    raw.forEach((entry, index) => {
      if (!isRecord(entry)) {
        q.logger.warn(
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
    if (changed) q.writeList(key, list);
  }
}

function writeIdMap(q: QueueAccess, map: Record<string, IdMapEntry>): void {
  if (Object.keys(map).length === 0) q.store.removeItem(OFFLINE_STATE_KEYS.idMap);
  else q.writeList(OFFLINE_STATE_KEYS.idMap, map);
}

/** Forgets mappings that nothing queued has referred to for a week. */
function pruneIdMap(q: QueueAccess): void {
  const map = q.readIdMap();
  const ids = Object.keys(map);
  if (ids.length === 0) return;
  const used = new Set<string>();
  for (const list of [OFFLINE_KEYS.activities, OFFLINE_KEYS.screenshots]) {
    for (const r of q.readList<{ timeEntryId?: unknown }>(list)) {
      if (typeof r.timeEntryId === 'string') used.add(r.timeEntryId);
    }
  }
  for (const s of q.readList<{ tempId?: unknown }>(OFFLINE_KEYS.sessions)) {
    if (typeof s.tempId === 'string') used.add(s.tempId);
  }
  const now = q.now();
  const kept: Record<string, IdMapEntry> = {};
  for (const id of ids) {
    const entry = map[id] as IdMapEntry;
    if (used.has(id)) kept[id] = { ...entry, at: now };
    else if (now - entry.at < ID_MAP_KEEP_MS) kept[id] = entry;
  }
  if (Object.keys(kept).length !== ids.length) writeIdMap(q, kept);
}

/** Forgets the accounts of records that are no longer stored. */
function pruneOwners(q: QueueAccess): void {
  const owners = q.readOwners();
  const keys = Object.keys(owners);
  if (keys.length === 0) return;
  const stored = new Set<string>();
  for (const list of [...Object.values(OFFLINE_KEYS), OFFLINE_STATE_KEYS.stops]) {
    for (const r of q.readList<Keyed>(list)) if (r.idempotencyKey) stored.add(r.idempotencyKey);
  }
  const open = q.getOpenSession();
  if (open?.idempotencyKey) stored.add(open.idempotencyKey);
  if (keys.every((k) => stored.has(k))) return;
  const kept: Record<string, unknown> = {};
  for (const k of keys) if (stored.has(k)) kept[k] = owners[k];
  q.store.setItem(OFFLINE_STATE_KEYS.owners, JSON.stringify(kept));
}
