import { describe, expect, it } from 'vitest';
import { MemoryStore } from '../api/client';
import {
  OFFLINE_KEYS,
  OfflineSync,
  type QueuedActivityBatch,
  type QueuedScreenshot,
  type QueuedSession,
  type QueueStatus,
} from './offline-sync';

interface Lines {
  log: string[];
  warn: string[];
}

function makeSync(options: { store?: MemoryStore; online?: () => boolean } = {}) {
  const store = options.store ?? new MemoryStore();
  const lines: Lines = { log: [], warn: [] };
  const logger = {
    log: (...parts: unknown[]) => lines.log.push(parts.map(String).join(' ')),
    warn: (...parts: unknown[]) => lines.warn.push(parts.map(String).join(' ')),
  };
  const sync = new OfflineSync({ store, logger, isOnline: options.online ?? (() => true) });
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
