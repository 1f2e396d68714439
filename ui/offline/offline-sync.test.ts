import { describe, expect, it, vi } from 'vitest';
import { ApiError, MemoryStore } from '../api/client';
import {
  OFFLINE_KEYS,
  OfflineSync,
  type QueuedActivityBatch,
  type QueuedScreenshot,
  type QueuedSession,
  type QueueStatus,
  type SenderModule,
} from './offline-sync';

interface Lines {
  log: string[];
  warn: string[];
}

function makeSync(
  options: { store?: MemoryStore; online?: () => boolean; loadSender?: () => Promise<SenderModule> } = {},
) {
  const store = options.store ?? new MemoryStore();
  const lines: Lines = { log: [], warn: [] };
  const logger = {
    log: (...parts: unknown[]) => lines.log.push(parts.map(String).join(' ')),
    warn: (...parts: unknown[]) => lines.warn.push(parts.map(String).join(' ')),
  };
  const sync = new OfflineSync({
    store,
    logger,
    isOnline: options.online ?? (() => true),
    ...(options.loadSender ? { loadSender: options.loadSender } : {}),
  });
  return { sync, store, lines };
}

const batch = (n: number, timeEntryId = 'te-1'): QueuedActivityBatch => ({
  timeEntryId,
  activities: [{ appName: `app${n}`, windowTitle: `w${n}`, durationSeconds: 5, category: 'NEUTRAL' }],
  queuedAt: 1_000 + n,
});

const shot = (n: number, size = 16, timeEntryId = 'te-1'): QueuedScreenshot => ({
  timeEntryId,
  imageBase64: 'data:image/jpeg;base64,' + 'A'.repeat(size),
  activityScore: 50,
  mouseEvents: n,
  keyboardEvents: n,
  isBlurred: false,
  queuedAt: 2_000 + n,
});

const session = (n: number): QueuedSession => ({
  tempId: `offline_session_${1_700_000_000_000 + n}_abcde`,
  startTime: '2026-01-01T10:00:00.000Z',
  endTime: '2026-01-01T11:00:00.000Z',
  durationSeconds: 3600,
  notes: 'Work Session Completed',
  isBillable: true,
  queuedAt: 3_000 + n,
});

/** A store with a byte budget that throws the browser's quota error when a write exceeds it. */
class BoundedStore extends MemoryStore {
  constructor(private readonly budget: number) {
    super();
  }
  private used(except: string): number {
    let total = 0;
    for (const key of Object.values(OFFLINE_KEYS)) {
      const value = this.getItem(key);
      if (key !== except && value !== null) total += key.length + value.length;
    }
    return total;
  }
  override setItem(key: string, value: string): void {
    if (this.used(key) + key.length + value.length > this.budget) {
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    }
    super.setItem(key, value);
  }
}

describe('queue limits and console lines', () => {
  it('a 501st activity batch drops the oldest; the line reports 500', () => {
    const { sync, lines } = makeSync();
    for (let i = 1; i <= 501; i++) sync.queueActivity(batch(i));
    const queued = sync.getQueuedActivities();
    expect(queued).toHaveLength(500);
    expect(queued[0]?.queuedAt).toBe(1_002);
    expect(queued[499]?.queuedAt).toBe(1_501);
    expect(lines.log.at(-1)).toBe('[Offline Sync] Queued 1 activity batch. Total pending: 500');
  });

  it('a 26th screenshot drops the oldest', () => {
    const { sync, lines } = makeSync();
    for (let i = 1; i <= 26; i++) sync.queueScreenshot(shot(i));
    const queued = sync.getQueuedScreenshots();
    expect(queued.map((s) => s.mouseEvents)).toEqual(Array.from({ length: 25 }, (_, i) => i + 2));
    expect(lines.log.at(-1)).toBe('[Offline Sync] Queued 1 screenshot. Total pending: 25');
  });

  it('sessions are never dropped', () => {
    const { sync, lines } = makeSync();
    for (let i = 1; i <= 600; i++) sync.queueSession(session(i));
    expect(sync.getQueuedSessions()).toHaveLength(600);
    expect(lines.log.at(-1)).toBe(
      `[Offline Sync] Queued offline work session (${session(600).tempId}). Total sessions pending: 600`,
    );
  });

  it.each([
    ['not JSON', '{oops'],
    ['JSON but not a list', '{"a":1}'],
    ['JSON null', 'null'],
  ])('a stored value that is %s reads as empty and the next write replaces it', (_name, value) => {
    const { sync, store } = makeSync();
    for (const key of Object.values(OFFLINE_KEYS)) store.setItem(key, value);
    expect(sync.getQueuedSessions()).toEqual([]);
    expect(sync.getQueuedActivities()).toEqual([]);
    expect(sync.getQueuedScreenshots()).toEqual([]);
    expect(sync.getPendingCount()).toBe(0);
    sync.queueActivity(batch(1));
    expect(JSON.parse(store.getItem(OFFLINE_KEYS.activities) ?? '')).toEqual([batch(1)]);
  });
});

describe('subscribers', () => {
  it('are told once on subscribing and on each queued record, not on online changes', () => {
    let online = true;
    const { sync } = makeSync({ online: () => online });
    const seen: QueueStatus[] = [];
    const stop = sync.subscribe((s) => seen.push(s));
    expect(seen).toEqual([{ isOnline: true, pendingCount: 0, isSyncing: false }]);
    sync.queueSession(session(1));
    online = false;
    sync.queueActivity(batch(1));
    expect(seen).toEqual([
      { isOnline: true, pendingCount: 0, isSyncing: false },
      { isOnline: true, pendingCount: 1, isSyncing: false },
      { isOnline: false, pendingCount: 2, isSyncing: false },
    ]);
    stop();
    sync.queueScreenshot(shot(1));
    expect(seen).toHaveLength(3);
  });

  it('flush while offline completes with zeros and tells nobody', async () => {
    const { sync } = makeSync({ online: () => false });
    sync.queueSession(session(1));
    const seen: QueueStatus[] = [];
    sync.subscribe((s) => seen.push(s));
    const unreachable = {
      logManualTime: () => Promise.reject(new Error('must not be called')),
      logActivities: () => Promise.reject(new Error('must not be called')),
      logScreenshot: () => Promise.reject(new Error('must not be called')),
    };
    await expect(sync.flush(unreachable)).resolves.toEqual({
      sessionsFlushed: 0,
      activitiesFlushed: 0,
      screenshotsFlushed: 0,
    });
    expect(seen).toHaveLength(1);
    expect(sync.getPendingCount()).toBe(1);
  });
});

describe('a full store', () => {
  it('drops the oldest screenshots, one line each, until the new screenshot fits', () => {
    const one = JSON.stringify(shot(1, 1000)).length;
    const { sync, lines } = makeSync({
      store: new BoundedStore(OFFLINE_KEYS.screenshots.length + 3 * one + 10),
    });
    for (let i = 1; i <= 3; i++) sync.queueScreenshot(shot(i, 1000));
    expect(lines.warn).toEqual([]);
    sync.queueScreenshot(shot(4, 1000));
    expect(sync.getQueuedScreenshots().map((s) => s.mouseEvents)).toEqual([2, 3, 4]);
    expect(lines.warn).toHaveLength(1);
    expect(lines.warn[0]).toMatch(/^\[Offline Sync\] Store full: dropped the oldest queued screenshot/);
    expect(lines.log.at(-1)).toBe('[Offline Sync] Queued 1 screenshot. Total pending: 3');

    // a bigger one needs two drops
    sync.queueScreenshot(shot(5, 1800));
    expect(sync.getQueuedScreenshots().map((s) => s.mouseEvents)).toEqual([4, 5]);
    expect(lines.warn).toHaveLength(3);
  });

  it('makes room for a session or an activity batch by dropping screenshots', () => {
    const one = JSON.stringify(shot(1, 1000)).length;
    const { sync, store, lines } = makeSync({
      store: new BoundedStore(OFFLINE_KEYS.screenshots.length + 2 * one + 10),
    });
    sync.queueScreenshot(shot(1, 1000));
    sync.queueScreenshot(shot(2, 1000));
    sync.queueSession(session(1));
    expect(sync.getQueuedSessions()).toEqual([session(1)]);
    expect(sync.getQueuedScreenshots().map((s) => s.mouseEvents)).toEqual([2]);
    expect(lines.warn.filter((l) => l.includes('Store full'))).toHaveLength(1);
    expect(JSON.parse(store.getItem(OFFLINE_KEYS.sessions) ?? '[]')).toHaveLength(1);
  });

  it('loses the record with the warning only when nothing can be dropped', () => {
    const { sync, store, lines } = makeSync({ store: new BoundedStore(200) });
    sync.queueActivity(batch(1));
    sync.queueScreenshot(shot(9, 400));
    expect(sync.getQueuedScreenshots()).toEqual([]);
    expect(sync.getQueuedActivities()).toEqual([batch(1)]);
    expect(store.getItem(OFFLINE_KEYS.screenshots)).toBeNull();
    expect(lines.warn).toHaveLength(1);
    expect(lines.warn[0]).toMatch(
      /^\[Offline Sync\] Failed to buffer screenshot offline: .*QuotaExceededError/,
    );
  });
});

// ---------------------------------------------------------------------------------------------
// Exactly once: what a flush removes and when, staged sends, pending stops, the running
// offline session, unreadable entries, a refused sign-in, reachability.

type Send = (...args: unknown[]) => Promise<unknown>;

/** A flush client whose answers the test scripts per operation; every call is recorded. */
function scripted(answers: { manual?: Send; activities?: Send; screenshot?: Send; stop?: Send } = {}) {
  const calls: Array<{ op: string; args: unknown[] }> = [];
  const wrap =
    (op: string, answer: Send | undefined, fallback: () => unknown): Send =>
    async (...args) => {
      calls.push({ op, args });
      return answer ? answer(...args) : fallback();
    };
  let n = 0;
  const api = {
    logManualTime: wrap('manual', answers.manual, () => ({ success: true, data: { id: `te-${(n += 1)}` } })),
    logActivities: wrap('activities', answers.activities, () => ({ success: true })),
    logScreenshot: wrap('screenshot', answers.screenshot, () => ({ success: true })),
    stopTimer: wrap('stop', answers.stop, () => ({ success: true })),
  };
  return { api: api as never, calls };
}

const stored = (store: MemoryStore, key: string): unknown[] =>
  JSON.parse(store.getItem(key) ?? '[]') as unknown[];
const keyOf = (call: { args: unknown[] } | undefined) =>
  (call?.args.at(-1) as { idempotencyKey?: string } | undefined)?.idempotencyKey;

describe('a flush removes each record as soon as it is acknowledged', () => {
  it('a page that dies mid-flush re-sends at most the record in flight', async () => {
    const { sync, store } = makeSync();
    for (const n of [1, 2, 3]) sync.queueSession(session(n));
    let calls = 0;
    const dying = scripted({
      manual: () => {
        calls += 1;
        return calls < 3
          ? Promise.resolve({ success: true, data: { id: `te-${calls}` } })
          : new Promise(() => {});
      },
    });
    void sync.flush(dying.api);
    await vi.waitFor(() => expect(calls).toBe(3));
    // The page ends here. The next one finds only the session whose send was under way.
    const next = makeSync({ store });
    expect(next.sync.getQueuedSessions().map((s) => s.tempId)).toEqual([session(3).tempId]);
    const again = scripted();
    expect(await next.sync.flush(again.api)).toMatchObject({ sessionsFlushed: 1 });
    // the same key as the interrupted send, so the backend stores it once
    expect(keyOf(again.calls[0])).toBe(keyOf(dying.calls[2]));
  });

  it('a record queued by an older version gets its key stored before it is first sent', async () => {
    const { sync, store } = makeSync();
    store.setItem(OFFLINE_KEYS.activities, JSON.stringify([batch(1)]));
    const failing = scripted({ activities: () => Promise.reject(new ApiError('busy', 503)) });
    await sync.flush(failing.api);
    const key = keyOf(failing.calls[0]);
    expect(key).toMatch(/^[0-9a-f-]{36}$/);
    expect(stored(store, OFFLINE_KEYS.activities)).toEqual([{ ...batch(1), idempotencyKey: key }]);
    const ok = scripted();
    await sync.flush(ok.api);
    expect(keyOf(ok.calls[0])).toBe(key);
    expect(sync.getPendingCount()).toBe(0);
  });

  it.each([
    ['a network error', () => Promise.reject(new TypeError('Failed to fetch')), 1],
    ['a 503 in JSON', () => Promise.reject(new ApiError('Service Unavailable', 503)), 1],
    ['a 429', () => Promise.reject(new ApiError('slow down', 429)), 1],
    ['a 401', () => Promise.reject(new ApiError('expired', 401)), 1],
    ['a 404 (refused for good)', () => Promise.reject(new ApiError('no such entry', 404)), 0],
    ['a 422 (refused for good)', () => Promise.reject(new ApiError('bad', 422)), 0],
    ['a 2xx', () => Promise.resolve({ success: true }), 0],
  ])('a batch answered with %s stays queued: %i', async (_name, answer, left) => {
    const { sync, lines } = makeSync();
    sync.queueActivity(batch(1));
    await sync.flush(scripted({ activities: answer }).api);
    expect(sync.getQueuedActivities()).toHaveLength(left);
    const drops = lines.warn.filter((l) => l.startsWith('[Offline Sync] Dropped a queued activity batch'));
    expect(drops).toHaveLength(_name.includes('refused') ? 1 : 0);
  });

  it('one refused record does not block the ones behind it', async () => {
    const { sync } = makeSync();
    sync.queueActivity(batch(1));
    sync.queueActivity(batch(2));
    const { api, calls } = scripted({
      activities: (id, acts) =>
        (acts as Array<{ appName: string }>)[0]?.appName === 'app1'
          ? Promise.reject(new ApiError('bad', 400))
          : Promise.resolve({ success: true }),
    });
    expect(await sync.flush(api)).toMatchObject({ activitiesFlushed: 1 });
    expect(calls).toHaveLength(2);
    expect(sync.getPendingCount()).toBe(0);
  });

  it('stops sending when the backend is gone, instead of waiting out every record', async () => {
    const { sync } = makeSync();
    for (let n = 0; n < 10; n += 1) sync.queueActivity(batch(n));
    const { api, calls } = scripted({ activities: () => Promise.reject(new TypeError('Failed to fetch')) });
    await sync.flush(api);
    expect(calls).toHaveLength(3);
    expect(sync.getPendingCount()).toBe(10);
    expect(sync.retryNotBefore()).toBeGreaterThan(Date.now());
  });
});

describe('batches of sessions sent earlier, and unreadable entries', () => {
  it('a batch that failed after its session went out goes under that entry in a later flush, from a new page', async () => {
    const { sync, store } = makeSync();
    const s = session(1);
    sync.queueSession(s);
    sync.queueActivity(batch(1, s.tempId));
    await sync.flush(scripted({ activities: () => Promise.reject(new TypeError('down')) }).api);
    expect(sync.getQueuedSessions()).toEqual([]);
    const next = makeSync({ store });
    const { api, calls } = scripted();
    expect(await next.sync.flush(api)).toMatchObject({ activitiesFlushed: 1 });
    expect(calls[0]?.args[0]).toBe('te-1');
  });

  it('entries that are not records are skipped with a line and never stop the flush', async () => {
    const { sync, store, lines } = makeSync();
    store.setItem(OFFLINE_KEYS.activities, JSON.stringify([null, batch(1), 7, 'x']));
    store.setItem(OFFLINE_KEYS.sessions, JSON.stringify([null]));
    expect(sync.getPendingCount()).toBe(1);
    expect(await sync.flush(scripted().api)).toMatchObject({ activitiesFlushed: 1 });
    expect(lines.warn.filter((l) => l.includes('Skipped an unreadable entry'))).toHaveLength(4);
    expect(stored(store, OFFLINE_KEYS.activities)).toEqual([]);
  });

  it('a flush whose send never answers still ends, and the next one runs', async () => {
    vi.useFakeTimers();
    try {
      const { sync } = makeSync();
      sync.queueActivity(batch(1));
      const hung = sync.flush(scripted({ activities: () => new Promise(() => {}) }).api);
      await vi.advanceTimersByTimeAsync(70_000);
      await expect(hung).resolves.toEqual({
        sessionsFlushed: 0,
        activitiesFlushed: 0,
        screenshotsFlushed: 0,
      });
      await expect(sync.flush(scripted().api)).resolves.toMatchObject({ activitiesFlushed: 1 });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('staged sends', () => {
  it('a staged record is stored but not pending; what settles decides whether it stays', () => {
    const { sync, store, lines } = makeSync();
    const records = [1, 2, 3].map((n) => ({ ...batch(n), idempotencyKey: `k${n}` }));
    for (const r of records) expect(sync.stage('activity', r)).toBe(true);
    expect(stored(store, OFFLINE_KEYS.activities)).toHaveLength(3);
    expect(sync.getPendingCount()).toBe(0);
    // A page that dies now leaves all three for the next one.
    expect(makeSync({ store }).sync.getPendingCount()).toBe(3);

    sync.settle('activity', records[0]!, 'delivered');
    sync.settle('activity', records[1]!, 'retry');
    sync.settle('activity', records[2]!, 'rejected', new ApiError('no', 404));
    expect(sync.getQueuedActivities()).toEqual([records[1]]);
    expect(lines.log).toContain('[Offline Sync] Queued 1 activity batch. Total pending: 1');
    expect(
      lines.warn.some((l) => l.includes('Dropped a queued activity batch') && l.includes('HTTP 404')),
    ).toBe(true);
  });

  it('a day of records sent online leaves only the accounts of what is still stored', () => {
    const { sync, store } = makeSync();
    sync.setOwner('email:ana@example.com');
    const owners = () => Object.keys(JSON.parse(store.getItem('crewloom_offline_owners') ?? '{}'));
    const kept = { ...batch(0), idempotencyKey: 'k-kept' };
    expect(sync.stage('activity', kept)).toBe(true);
    sync.settle('activity', kept, 'retry');
    for (let n = 1; n <= 200; n++) {
      const r = { ...batch(n), idempotencyKey: `k${n}` };
      expect(sync.stage('activity', r)).toBe(true);
      expect(owners()).toContain(`k${n}`); // while it is under way, it is ana's
      sync.settle('activity', r, n % 10 === 0 ? 'rejected' : 'delivered');
    }
    expect(owners()).toEqual(['k-kept']);
    // The record that waits is still ana's and nobody else's.
    sync.setOwner('email:bo@example.com');
    expect(sync.getPendingCount()).toBe(0);
    sync.setOwner('email:ana@example.com');
    expect(sync.getPendingCount()).toBe(1);
  });
});

describe('pending stops', () => {
  const stop = {
    timeEntryId: 'te-7',
    notes: 'n',
    endTime: '2026-01-01T10:00:00.000Z',
    isBillable: false,
    queuedAt: 1,
  };

  it('are sent with the moment of the stop, kept while they do not arrive, dropped once refused', async () => {
    const { sync } = makeSync();
    sync.queueStop({ ...stop });
    expect(sync.hasPendingStop('te-7')).toBe(true);
    expect(sync.getPendingCount()).toBe(1);
    const offline = scripted({ stop: () => Promise.resolve({ success: false, offline: true }) });
    await sync.flush(offline.api);
    expect(sync.hasPendingStop('te-7')).toBe(true);
    const ok = scripted();
    await sync.flush(ok.api);
    expect(ok.calls[0]?.args).toEqual([
      'n',
      'te-7',
      { endTime: stop.endTime, isBillable: false, idempotencyKey: keyOf(offline.calls[0]) },
    ]);
    expect(sync.hasPendingStop('te-7')).toBe(false);

    sync.queueStop({ ...stop, timeEntryId: 'te-8' });
    await sync.flush(scripted({ stop: () => Promise.reject(new ApiError('already stopped', 409)) }).api);
    expect(sync.getPendingCount()).toBe(0);
  });
});

describe('the running offline session', () => {
  const open = (lastSeenAt: number) => ({
    ...session(9),
    startTime: '2026-01-01T10:00:00.000Z',
    endTime: '2026-01-01T10:00:00.000Z',
    durationSeconds: 0,
    idempotencyKey: 'open-key',
    lastSeenAt,
  });

  it('is closed at its last-seen time by the next page and queued once', () => {
    const { sync, store } = makeSync();
    sync.saveOpenSession(open(Date.parse('2026-01-01T10:42:05.000Z')));
    expect(sync.getPendingCount()).toBe(0); // still running: not pending

    const next = makeSync({ store });
    const recovered = next.sync.recoverOpenSession();
    expect(recovered).toMatchObject({ endTime: '2026-01-01T10:42:05.000Z', durationSeconds: 2525 });
    expect(next.sync.getQueuedSessions()).toEqual([
      expect.objectContaining({
        tempId: session(9).tempId,
        durationSeconds: 2525,
        idempotencyKey: 'open-key',
      }),
    ]);
    expect(next.sync.getOpenSession()).toBeNull();
    expect(makeSync({ store }).sync.recoverOpenSession()).toBeNull();
    expect(next.sync.getQueuedSessions()).toHaveLength(1);
  });

  it('a page that died between queuing it at its stop and forgetting it queues nothing more', () => {
    const { sync, store } = makeSync();
    sync.saveOpenSession(open(Date.parse('2026-01-01T10:10:00.000Z')));
    sync.queueSession({ ...session(9), idempotencyKey: 'open-key' });
    makeSync({ store }).sync.recoverOpenSession();
    expect(makeSync({ store }).sync.getQueuedSessions()).toHaveLength(1);
  });
});

describe('a refused sign-in and an unreachable backend', () => {
  it('a 401 keeps everything and holds every flush until the user signs in again', async () => {
    const { sync } = makeSync();
    sync.queueSession(session(1));
    sync.queueActivity(batch(1));
    let told = 0;
    sync.onAuthExpired(() => (told += 1));
    const refused = scripted({ manual: () => Promise.reject(new ApiError('expired', 401)) });
    await sync.flush(refused.api);
    expect(refused.calls).toHaveLength(1);
    expect(told).toBe(1);
    expect(sync.isAwaitingSignIn()).toBe(true);
    const ok = scripted();
    expect(await sync.flush(ok.api)).toEqual({
      sessionsFlushed: 0,
      activitiesFlushed: 0,
      screenshotsFlushed: 0,
    });
    expect(ok.calls).toHaveLength(0);
    sync.resumeAfterSignIn();
    expect(await sync.flush(ok.api)).toEqual({
      sessionsFlushed: 1,
      activitiesFlushed: 1,
      screenshotsFlushed: 0,
    });
  });

  it('is offline while sends fail for network reasons, until one succeeds', async () => {
    const { sync } = makeSync();
    const seen: QueueStatus[] = [];
    sync.subscribe((s) => seen.push(s));
    sync.queueActivity(batch(1));
    await sync.flush(scripted({ activities: () => Promise.reject(new TypeError('Failed to fetch')) }).api);
    expect(sync.isOnline()).toBe(false);
    expect(sync.canFlush()).toBe(true); // the queue keeps trying
    expect(seen.at(-1)).toEqual({ isOnline: false, pendingCount: 1, isSyncing: false });
    expect(sync.retryNotBefore()).toBeGreaterThan(0);
    // any request that reaches the backend again (a live sample) ends the pause
    sync.noteReachability(true);
    expect(sync.retryNotBefore()).toBe(0);
    await sync.flush(scripted().api);
    expect(sync.isOnline()).toBe(true);
    expect(seen.at(-1)).toEqual({ isOnline: true, pendingCount: 0, isSyncing: false });
  });
});

describe('records belong to the account that made them', () => {
  const keyed = <T extends object>(record: T, key: string): T & { idempotencyKey: string } => ({
    ...record,
    idempotencyKey: key,
  });

  it("another account's records wait, uncounted and unsent, until their own account signs in again", async () => {
    const { sync, store } = makeSync();
    sync.setOwner('email:ana@example.com');
    sync.queueSession(keyed(session(1), 'k-session'));
    sync.queueActivity(keyed(batch(1, 'te-7'), 'k-batch'));
    sync.queueStop({
      timeEntryId: 'te-7',
      notes: 'n',
      endTime: '2026-01-01T11:00:00.000Z',
      queuedAt: 1,
      idempotencyKey: 'k-stop',
    });
    sync.queueScreenshot(shot(1)); // an older record without a key belongs to whoever signs in
    expect(sync.getPendingCount()).toBe(4);

    sync.setOwner(null); // signed out: nothing is anyone's to send
    expect(sync.getPendingCount()).toBe(0);
    const none = scripted();
    expect(await sync.flush(none.api)).toMatchObject({ sessionsFlushed: 0, activitiesFlushed: 0 });
    expect(none.calls).toEqual([]);

    // A new page, another user: only the record without an account goes.
    const next = makeSync({ store });
    next.sync.setOwner('email:bo@example.com');
    expect(next.sync.getPendingCount()).toBe(1);
    const bo = scripted();
    await next.sync.flush(bo.api);
    expect(bo.calls.map((c) => c.op)).toEqual(['screenshot']);
    expect(stored(store, OFFLINE_KEYS.sessions)).toHaveLength(1);

    next.sync.setOwner('email:ana@example.com');
    expect(next.sync.getPendingCount()).toBe(3);
    const ana = scripted();
    await next.sync.flush(ana.api);
    expect(ana.calls.map((c) => c.op)).toEqual(['manual', 'stop', 'activities']);
    expect(next.sync.getPendingCount()).toBe(0);
    expect(JSON.parse(store.getItem('crewloom_offline_owners') ?? '{}')).toEqual({});
  });

  it('a staged record keeps the account of the moment it was made, even if the user signs out before it settles', () => {
    const { sync } = makeSync();
    sync.setOwner('email:ana@example.com');
    const record = keyed(batch(2), 'k-staged');
    expect(sync.stage('activity', record)).toBe(true);
    sync.setOwner(null);
    sync.settle('activity', record, 'retry');
    sync.setOwner('email:bo@example.com');
    expect(sync.getPendingCount()).toBe(0);
    sync.setOwner('email:ana@example.com');
    expect(sync.getQueuedActivities().map((b) => b.idempotencyKey)).toEqual(['k-staged']);
  });

  it('records keep their stored form: the account is kept beside them', () => {
    const { sync, store } = makeSync();
    sync.setOwner('email:ana@example.com');
    const record = keyed(session(3), 'k-form');
    sync.queueSession(record);
    expect(stored(store, OFFLINE_KEYS.sessions)).toEqual([record]);
  });
});

// The sending code is a chunk of its own, fetched with the first flush: what happens while it
// loads, and when it cannot be loaded, must neither lose a record nor send one twice.
describe('the sending code arrives on demand', () => {
  /** A loader the test releases: the real sending code, or the failure given. */
  function heldLoader() {
    const waiting: Array<{ resolve: (m: SenderModule) => void; reject: (e: unknown) => void }> = [];
    let asked = 0;
    const load = () => {
      asked += 1;
      return new Promise<SenderModule>((resolve, reject) => waiting.push({ resolve, reject }));
    };
    const next = () => {
      const held = waiting.shift();
      if (!held) throw new Error('nobody asked for the sending code');
      return held;
    };
    return {
      load,
      asked: () => asked,
      release: async () => next().resolve(await import('./offline-flush')),
      fail: () => next().reject(new TypeError('Failed to fetch dynamically imported module')),
    };
  }
  const ZERO = { sessionsFlushed: 0, activitiesFlushed: 0, screenshotsFlushed: 0 };

  it('triggers that come while it loads start nothing more; what was queued meanwhile goes once', async () => {
    const loader = heldLoader();
    const { sync } = makeSync({ loadSender: loader.load });
    const statuses: QueueStatus[] = [];
    sync.subscribe((s) => statuses.push(s));
    sync.queueSession(session(1));
    const api = scripted();
    const first = sync.flush(api.api);
    await vi.waitFor(() => expect(loader.asked()).toBe(1));
    expect(statuses.at(-1)?.isSyncing).toBe(true);
    // The periodic check and the "online" event both fire while the code is on its way.
    await expect(sync.flush(api.api)).resolves.toEqual(ZERO);
    await expect(sync.flush(api.api)).resolves.toEqual(ZERO);
    sync.queueActivity(batch(1, session(1).tempId));
    sync.queueScreenshot(shot(1));
    expect(loader.asked()).toBe(1);
    await loader.release();
    await expect(first).resolves.toEqual({ sessionsFlushed: 1, activitiesFlushed: 1, screenshotsFlushed: 1 });
    expect(api.calls.map((c) => c.op)).toEqual(['manual', 'activities', 'screenshot']);
    expect(api.calls[1]?.args[0]).toBe('te-1');
    expect(sync.getPendingCount()).toBe(0);
    expect(statuses.at(-1)).toMatchObject({ isSyncing: false, pendingCount: 0 });
  });

  it('a load that fails keeps every record; the next flush asks again and sends each once', async () => {
    const loader = heldLoader();
    const { sync, store, lines } = makeSync({ loadSender: loader.load });
    sync.queueSession(session(1));
    sync.queueActivity(batch(1));
    sync.queueStop({ timeEntryId: 'te-9', notes: 'n', endTime: '2026-01-01T12:00:00.000Z', queuedAt: 1 });
    const before = JSON.stringify([
      stored(store, OFFLINE_KEYS.sessions),
      stored(store, OFFLINE_KEYS.activities),
    ]);
    const api = scripted();

    const failed = sync.flush(api.api);
    await vi.waitFor(() => expect(loader.asked()).toBe(1));
    loader.fail();
    await expect(failed).resolves.toEqual(ZERO);
    expect(api.calls).toEqual([]);
    expect(sync.getPendingCount()).toBe(3);
    expect(
      JSON.stringify([stored(store, OFFLINE_KEYS.sessions), stored(store, OFFLINE_KEYS.activities)]),
    ).toBe(before);
    expect(
      lines.warn.some((l) => l.includes('Flush interrupted') && l.includes('dynamically imported')),
    ).toBe(true);
    // A failed flush backs off the periodic check, as any other failed flush does.
    expect(sync.retryNotBefore()).toBeGreaterThan(0);

    const retried = sync.flush(api.api);
    await vi.waitFor(() => expect(loader.asked()).toBe(2));
    await loader.release();
    await expect(retried).resolves.toEqual({
      sessionsFlushed: 1,
      activitiesFlushed: 1,
      screenshotsFlushed: 0,
    });
    expect(api.calls.map((c) => c.op)).toEqual(['manual', 'stop', 'activities']);
    expect(sync.getPendingCount()).toBe(0);
    expect(sync.retryNotBefore()).toBe(0);

    // Loaded once, kept: the next flush neither asks again nor sends anything twice.
    await expect(sync.flush(api.api)).resolves.toEqual(ZERO);
    expect(loader.asked()).toBe(2);
    expect(api.calls).toHaveLength(3);
  });

  it.each([
    ['its own send settles before the code arrives', 'before'],
    ['its own send is still under way when the code arrives', 'after'],
  ] as const)('a record staged while the code loads is sent once: %s', async (_name, settles) => {
    const loader = heldLoader();
    const { sync } = makeSync({ loadSender: loader.load });
    sync.queueActivity(batch(1));
    const api = scripted();
    const flushing = sync.flush(api.api);
    await vi.waitFor(() => expect(loader.asked()).toBe(1));
    // The window records a sample and sends it itself, staged first.
    const staged = { ...batch(2), idempotencyKey: 'k-live' };
    expect(sync.stage('activity', staged)).toBe(true);
    if (settles === 'before') sync.settle('activity', staged, 'delivered');
    await loader.release();
    await expect(flushing).resolves.toMatchObject({ activitiesFlushed: 1 });
    if (settles === 'after') sync.settle('activity', staged, 'delivered');
    const sentKeys = api.calls.map((c) => keyOf(c));
    expect(sentKeys).not.toContain('k-live');
    expect(sentKeys).toHaveLength(1);
    expect(sync.getPendingCount()).toBe(0);
  });
});
