import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { ApiClient, MemoryStore, STORE_KEYS } from '../api/client';
import { startBackend, type BackendHandle } from '../test-support';
import {
  OFFLINE_KEYS,
  OfflineSync,
  type QueuedActivityBatch,
  type QueuedScreenshot,
  type QueuedSession,
  type QueueStatus,
} from './offline-sync';

let backend: BackendHandle;
let signIn: { token: string; orgId: string };

beforeAll(async () => {
  backend = await startBackend();
  signIn = await backend.signIn();
});
afterAll(async () => {
  await backend?.stop();
});
beforeEach(async () => {
  await backend.clearFaults();
});

interface Dump {
  timeEntries: Array<Record<string, unknown>>;
  activities: Array<Record<string, unknown>>;
  screenshots: Array<Record<string, unknown>>;
}

function setup() {
  const store = new MemoryStore();
  store.setItem(STORE_KEYS.token, signIn.token);
  store.setItem(STORE_KEYS.org, JSON.stringify({ id: signIn.orgId }));
  const lines: string[] = [];
  const logger = {
    log: (...p: unknown[]) => lines.push(p.map(String).join(' ')),
    warn: (...p: unknown[]) => lines.push(p.map(String).join(' ')),
  };
  const api = new ApiClient({ store, defaultApiBase: backend.baseUrl, logger });
  const sync = new OfflineSync({ store, logger, isOnline: () => true });
  return { store, api, sync, lines };
}

let serial = 0;
function tempId(): string {
  serial += 1;
  return `offline_session_${Date.now()}_${serial.toString(36).padStart(5, '0')}`;
}

function session(id: string, extra: Partial<QueuedSession> = {}): QueuedSession {
  const startTime = extra.startTime ?? '2026-02-02T09:00:00.000Z';
  const endTime = new Date(Date.parse(startTime) + 1_800_000).toISOString();
  return {
    tempId: id,
    projectId: 'prj_website',
    taskId: 'tsk_landing',
    startTime,
    endTime,
    durationSeconds: 1800,
    notes: 'Offline work',
    isBillable: false,
    queuedAt: Date.now(),
    ...extra,
  };
}

function batch(timeEntryId: string, title: string): QueuedActivityBatch {
  return {
    timeEntryId,
    activities: [{ appName: 'Code', windowTitle: title, durationSeconds: 5, category: 'PRODUCTIVE' }],
    queuedAt: Date.now(),
  };
}

function shot(timeEntryId: string, mouse: number): QueuedScreenshot {
  return {
    timeEntryId,
    imageBase64: 'data:image/jpeg;base64,' + Buffer.from([0xff, 0xd8, 0xff, 0xd9]).toString('base64'),
    activityScore: 64,
    mouseEvents: mouse,
    keyboardEvents: 2,
    isBlurred: false,
    queuedAt: Date.now(),
  };
}

async function dump(): Promise<Dump> {
  return (await backend.dump()) as unknown as Dump;
}

describe('flush against the reference backend', () => {
  it('sends a session first and posts its batches and screenshot under the server identifier', async () => {
    const { sync, api, lines } = setup();
    const id = tempId();
    sync.queueActivity(batch(id, 'first.ts'));
    sync.queueSession(session(id));
    sync.queueActivity(batch(id, 'second.ts'));
    sync.queueScreenshot(shot(id, 11));

    const result = await sync.flush(api);
    expect(result).toEqual({ sessionsFlushed: 1, activitiesFlushed: 2, screenshotsFlushed: 1 });
    expect(sync.getPendingCount()).toBe(0);
    expect(lines.at(-1)).toBe(
      '[Offline Sync] ✨ Successfully synced to cloud: 1 sessions, 2 activities, 1 screenshots!',
    );

    const state = await dump();
    const entry = state.timeEntries.find(
      (e) => e.notes === 'Offline work' && e.startTime === '2026-02-02T09:00:00.000Z',
    );
    expect(entry).toBeDefined();
    expect(entry).toMatchObject({ isBillable: false, endTime: '2026-02-02T09:30:00.000Z' });
    const titles = state.activities.filter((a) => a.timeEntryId === entry!.id).map((a) => a.windowTitle);
    expect(titles).toEqual(['first.ts', 'second.ts']);
    expect(state.screenshots.filter((s) => s.timeEntryId === entry!.id)).toEqual([
      expect.objectContaining({ mouseEvents: 11 }),
    ]);
    expect(state.activities.some((a) => String(a.timeEntryId).startsWith('offline_session_'))).toBe(false);
  });

  it('empty notes and a missing billable flag are sent as the auto-synced, billable defaults', async () => {
    const { sync, api } = setup();
    const startTime = '2026-02-03T08:00:00.000Z';
    const { isBillable: _dropped, ...withoutBillable } = session(tempId(), { notes: '', startTime });
    sync.queueSession(withoutBillable);
    expect(await sync.flush(api)).toMatchObject({ sessionsFlushed: 1 });
    const entry = (await dump()).timeEntries.find((e) => e.startTime === startTime);
    expect(entry).toMatchObject({ notes: 'Offline Work Session (Auto-Synced)', isBillable: true });
  });

  it('a batch of a session still running stays; it goes once the session has been queued and sent', async () => {
    const { sync, api } = setup();
    const id = tempId();
    sync.queueActivity(batch(id, 'waiting.ts'));
    expect(await sync.flush(api)).toEqual({
      sessionsFlushed: 0,
      activitiesFlushed: 0,
      screenshotsFlushed: 0,
    });
    expect(sync.getQueuedActivities()).toHaveLength(1);

    sync.queueSession(session(id, { startTime: '2026-02-04T08:00:00.000Z' }));
    expect(await sync.flush(api)).toEqual({
      sessionsFlushed: 1,
      activitiesFlushed: 1,
      screenshotsFlushed: 0,
    });
    expect(sync.getPendingCount()).toBe(0);
  });

  it("a batch whose session went in an earlier flush goes out under that session's entry", async () => {
    const { sync, api, store } = setup();
    const id = tempId();
    sync.queueSession(session(id, { startTime: '2026-02-05T08:00:00.000Z' }));
    expect(await sync.flush(api)).toMatchObject({ sessionsFlushed: 1 });
    sync.queueActivity(batch(id, 'late.ts'));
    // A page that ends between the two flushes: a new queue over the same store.
    const later = new OfflineSync({ store, isOnline: () => true, logger: { log() {}, warn() {} } });
    expect(await later.flush(api)).toEqual({
      sessionsFlushed: 0,
      activitiesFlushed: 1,
      screenshotsFlushed: 0,
    });
    expect(later.getPendingCount()).toBe(0);
    const state = await dump();
    const entry = state.timeEntries.find((e) => e.startTime === '2026-02-05T08:00:00.000Z');
    expect(state.activities.filter((a) => a.timeEntryId === entry?.id).map((a) => a.windowTitle)).toEqual([
      'late.ts',
    ]);
  });

  it('a batch under a server identifier is sent whatever the session list holds', async () => {
    const { sync, api } = setup();
    const started = (await api.startTimer('prj_internal', 'tsk_ci', 'live')) as { data: { id: string } };
    await api.stopTimer('live', started.data.id);
    await backend.addFault({ count: 1, path: '/time/manual', action: 'close' });
    sync.queueSession(session(tempId(), { startTime: '2026-02-06T08:00:00.000Z' }));
    sync.queueActivity(batch(started.data.id, 'server.ts'));
    expect(await sync.flush(api)).toEqual({
      sessionsFlushed: 0,
      activitiesFlushed: 1,
      screenshotsFlushed: 0,
    });
    expect(sync.getQueuedSessions()).toHaveLength(1);
    const titles = (await dump()).activities
      .filter((a) => a.timeEntryId === started.data.id)
      .map((a) => a.windowTitle);
    expect(titles).toEqual(['server.ts']);
  });

  it('keeps what did not arrive, a 5xx in JSON included, and drops only what the backend refused', async () => {
    const { sync, api, lines } = setup();
    const started = (await api.startTimer('prj_internal', undefined, 'x')) as { data: { id: string } };
    await api.stopTimer('x', started.data.id);
    const id = started.data.id;
    sync.queueActivity(batch(id, 'a.ts'));
    sync.queueActivity(batch(id, 'b.ts'));
    sync.queueActivity(batch('te_nobody_knows', 'refused.ts'));
    sync.queueScreenshot(shot(id, 1));
    sync.queueScreenshot(shot(id, 2));
    await backend.addFault({ count: 1, path: '/activities', action: 'close' });
    await backend.addFault({ count: 1, path: '/screenshots', action: 'status', status: 500 });
    expect(await sync.flush(api)).toEqual({
      sessionsFlushed: 0,
      activitiesFlushed: 1,
      screenshotsFlushed: 1,
    });
    expect(sync.getQueuedActivities().map((b) => b.activities[0]?.windowTitle)).toEqual(['a.ts']);
    expect(sync.getQueuedScreenshots().map((s) => s.mouseEvents)).toEqual([1]);
    expect(lines.filter((l) => l.startsWith('[Offline Sync] Dropped a queued activity batch'))).toEqual([
      expect.stringContaining('HTTP 404'),
    ]);

    // a 503 outage that answers in JSON stores nothing and removes nothing
    await backend.addFault({ count: 10, action: 'status', status: 503 });
    expect(await sync.flush(api)).toEqual({
      sessionsFlushed: 0,
      activitiesFlushed: 0,
      screenshotsFlushed: 0,
    });
    expect(sync.getPendingCount()).toBe(2);
    await backend.clearFaults();
    expect(await sync.flush(api)).toEqual({
      sessionsFlushed: 0,
      activitiesFlushed: 1,
      screenshotsFlushed: 1,
    });
    const state = await dump();
    expect(
      state.activities
        .filter((a) => a.timeEntryId === id)
        .map((a) => a.windowTitle)
        .sort(),
    ).toEqual(['a.ts', 'b.ts']);
    expect(
      state.screenshots
        .filter((s) => s.timeEntryId === id)
        .map((s) => s.mouseEvents)
        .sort(),
    ).toEqual([1, 2]);
  });

  it('is not re-entrant: a second flush during the first completes with zeros; subscribers see the phases', async () => {
    const { sync, api } = setup();
    const id = tempId();
    sync.queueSession(session(id, { startTime: '2026-02-07T08:00:00.000Z' }));
    sync.queueActivity(batch(id, 'r.ts'));
    const seen: QueueStatus[] = [];
    sync.subscribe((s) => seen.push(s));
    const first = sync.flush(api);
    const second = await sync.flush(api);
    expect(second).toEqual({ sessionsFlushed: 0, activitiesFlushed: 0, screenshotsFlushed: 0 });
    expect(await first).toEqual({ sessionsFlushed: 1, activitiesFlushed: 1, screenshotsFlushed: 0 });
    expect(seen).toEqual([
      { isOnline: true, pendingCount: 2, isSyncing: false },
      { isOnline: true, pendingCount: 2, isSyncing: true },
      { isOnline: true, pendingCount: 0, isSyncing: false },
    ]);
  });

  it('records queued while a flush is sending survive its write-back', async () => {
    const { sync, api, store } = setup();
    const started = (await api.startTimer('prj_internal', undefined, 'x')) as { data: { id: string } };
    await api.stopTimer('x', started.data.id);
    const id = started.data.id;
    const lateSession = session(tempId(), { startTime: '2026-02-08T08:00:00.000Z' });
    sync.queueSession(session(tempId(), { startTime: '2026-02-08T07:00:00.000Z' }));
    sync.queueActivity(batch(id, 'before.ts'));
    sync.queueScreenshot(shot(id, 1));

    // The real client, with records arriving exactly while each list is being sent.
    const interleaved = {
      logManualTime: async (entry: Parameters<ApiClient['logManualTime']>[0]) => {
        sync.queueSession(lateSession);
        return api.logManualTime(entry);
      },
      logActivities: async (...args: Parameters<ApiClient['logActivities']>) => {
        sync.queueActivity(batch(id, 'during.ts'));
        return api.logActivities(...args);
      },
      logScreenshot: async (...args: Parameters<ApiClient['logScreenshot']>) => {
        sync.queueScreenshot(shot(id, 2));
        return api.logScreenshot(...args);
      },
    };
    expect(await sync.flush(interleaved)).toEqual({
      sessionsFlushed: 1,
      activitiesFlushed: 1,
      screenshotsFlushed: 1,
    });
    expect(sync.getQueuedSessions()).toEqual([lateSession]);
    expect(sync.getQueuedActivities().map((b) => b.activities[0]?.windowTitle)).toEqual(['during.ts']);
    expect(sync.getQueuedScreenshots().map((s) => s.mouseEvents)).toEqual([2]);
    expect(JSON.parse(store.getItem(OFFLINE_KEYS.activities) ?? '[]')).toHaveLength(1);

    // and they go with the next flush
    expect(await sync.flush(api)).toEqual({
      sessionsFlushed: 1,
      activitiesFlushed: 1,
      screenshotsFlushed: 1,
    });
    expect(sync.getPendingCount()).toBe(0);
  });

  it('a session whose reply carries no identifier stays queued with its batches', async () => {
    const { sync, api } = setup();
    const id = tempId();
    sync.queueSession(session(id, { startTime: '2026-02-09T08:00:00.000Z' }));
    sync.queueActivity(batch(id, 'kept.ts'));
    await backend.addFault({ count: 1, path: '/time/manual', action: 'non_json', status: 200 });
    expect(await sync.flush(api)).toEqual({
      sessionsFlushed: 0,
      activitiesFlushed: 0,
      screenshotsFlushed: 0,
    });
    expect(sync.getPendingCount()).toBe(2);
  });
});
