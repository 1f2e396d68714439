import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { ApiClient, ApiError, MemoryStore, STORE_KEYS } from './client';
import {
  closedPortUrl,
  startBackend,
  startCannedServer,
  startRecordingProxy,
  type BackendHandle,
  type CannedServer,
  type RecordingProxy,
} from '../test-support';

let backend: BackendHandle;
let proxy: RecordingProxy;
let canned: CannedServer;
let unreachable: string;

beforeAll(async () => {
  backend = await startBackend();
  proxy = await startRecordingProxy(backend.baseUrl);
  canned = await startCannedServer({ status: 200, body: '{}' });
  unreachable = await closedPortUrl();
});
afterAll(async () => {
  await proxy?.close();
  await canned?.close();
  await backend?.stop();
});
beforeEach(async () => {
  await backend.clearFaults();
  proxy.requests.length = 0;
});

function makeClient(base: string, store = new MemoryStore()) {
  const warnings: string[] = [];
  const client = new ApiClient({
    store,
    defaultApiBase: base,
    logger: { warn: (...parts: unknown[]) => warnings.push(parts.map(String).join(' ')) },
  });
  return { client, store, warnings };
}

async function signedInStore(): Promise<MemoryStore> {
  const { token, orgId, data } = await backend.signIn();
  const store = new MemoryStore();
  store.setItem(STORE_KEYS.token, token);
  store.setItem(STORE_KEYS.org, JSON.stringify({ id: orgId }));
  store.setItem('auth_user', JSON.stringify(data.user));
  return store;
}

describe('headers on the wire', () => {
  it('without token or organisation only Content-Type is sent, and the backend refuses', async () => {
    const { client } = makeClient(proxy.baseUrl);
    await expect(client.fetchProjects()).resolves.toEqual([]);
    const [request] = proxy.sent();
    expect(request?.method).toBe('GET');
    expect(request?.path).toBe('/api/v1/projects');
    expect(request?.headers['content-type']).toBe('application/json');
    expect(request?.headers['authorization']).toBeUndefined();
    expect(request?.headers['x-organization-id']).toBeUndefined();
  });

  it('with a stored sign-in the bearer token and organisation go along and the backend answers', async () => {
    const store = await signedInStore();
    const { client } = makeClient(proxy.baseUrl, store);
    const projects = (await client.fetchProjects()) as Array<{ id: string; tasks: unknown[] }>;
    expect(projects.map((p) => p.id)).toEqual(['prj_website', 'prj_legal', 'prj_internal']);
    const [request] = proxy.sent();
    expect(request?.headers['content-type']).toBe('application/json');
    expect(request?.headers['x-organization-id']).toBe(backend.account.organizationId);
    expect(request?.headers['authorization']).toBe(`Bearer ${store.getItem(STORE_KEYS.token)}`);
  });

  it('sign-in requests carry Content-Type only, even while a token is held', async () => {
    const store = await signedInStore();
    const { client } = makeClient(proxy.baseUrl, store);
    const result = await client.login(backend.account.email, backend.account.password);
    expect(typeof result.token).toBe('string');
    expect(result.activeOrganization?.id).toBe(backend.account.organizationId);
    const [request] = proxy.sent();
    expect(request?.path).toBe('/api/v1/auth/login');
    expect(request?.headers['authorization']).toBeUndefined();
    expect(request?.headers['x-organization-id']).toBeUndefined();
    expect(JSON.parse(request?.body ?? '')).toEqual({
      email: backend.account.email,
      password: backend.account.password,
    });
  });

  it('startTimer with no project or task sends notes only', async () => {
    const { client } = makeClient(proxy.baseUrl, await signedInStore());
    const reply = (await client.startTimer(undefined, null, 'Active Session Deliverable')) as {
      data: { id: string };
    };
    expect(typeof reply.data.id).toBe('string');
    const start = proxy.sent().find((r) => r.path === '/api/v1/time/start');
    expect(start?.body).toBe('{"notes":"Active Session Deliverable"}');
    await client.stopTimer('done', reply.data.id);
  });
});

describe('server URL override', () => {
  it('a stored local override is removed and requests go to the default base', async () => {
    const store = await signedInStore();
    store.setItem(STORE_KEYS.serverUrl, unreachable.replace('127.0.0.1', 'LocalHost'));
    const { client } = makeClient(proxy.baseUrl, store);
    expect(store.getItem(STORE_KEYS.serverUrl)).toBeNull();
    expect(client.getServerUrl()).toBe(proxy.baseUrl);
    await expect(client.fetchProjects()).resolves.toHaveLength(3);
    expect(proxy.sent()).toHaveLength(1);
  });

  it('the base in force when an operation begins is the one used; the header step then syncs', async () => {
    const store = await signedInStore();
    const { client } = makeClient(proxy.baseUrl, store);
    store.setItem(STORE_KEYS.serverUrl, canned.baseUrl.replace('127.0.0.1', 'example.invalid'));
    // this request still goes to the proxy; its header step picks up the new base for later ones
    await expect(client.fetchProjects()).resolves.toHaveLength(3);
    expect(client.getServerUrl()).toBe(canned.baseUrl.replace('127.0.0.1', 'example.invalid'));
  });
});

describe('startTimer', () => {
  it('completes offline when the request cannot be made', async () => {
    const { client } = makeClient(unreachable, await signedInStore());
    await expect(client.startTimer('prj_website', 'tsk_landing', 'x')).resolves.toEqual({
      success: false,
      offline: true,
    });
  });

  it('a connection closed without a reply also counts as offline', async () => {
    const { client } = makeClient(backend.baseUrl, await signedInStore());
    await backend.addFault({ count: 1, path: '/time/start', action: 'close' });
    await expect(client.startTimer('prj_website', undefined, 'x')).resolves.toEqual({
      success: false,
      offline: true,
    });
  });

  it('a 4xx reply fails with its message, the status and offline false', async () => {
    const { client } = makeClient(backend.baseUrl, await signedInStore());
    const error = await client.startTimer('prj_does_not_exist', undefined, 'x').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    const apiError = error as ApiError;
    expect(apiError.status).toBeGreaterThanOrEqual(400);
    expect(apiError.status).toBeLessThan(500);
    expect(apiError.offline).toBe(false);
    expect(apiError.message).not.toMatch(/^Failed to start timer/);
    expect(apiError.message.length).toBeGreaterThan(0);
  });

  it('a 2xx reply that is not JSON completes with an empty object', async () => {
    const { client } = makeClient(backend.baseUrl, await signedInStore());
    await backend.addFault({ count: 1, path: '/time/start', action: 'non_json', status: 200 });
    await expect(client.startTimer('prj_website', undefined, 'x')).resolves.toEqual({});
  });

  it('a running entry is reported by getActiveTimer and listed by fetchRecentEntries after the stop', async () => {
    const { client } = makeClient(backend.baseUrl, await signedInStore());
    const started = (await client.startTimer('prj_legal', 'tsk_nda', 'Reviewing')) as {
      data: { id: string };
    };
    const active = (await client.getActiveTimer()) as { id: string; project: { id: string } };
    expect(active.id).toBe(started.data.id);
    expect(active.project.id).toBe('prj_legal');
    const stopped = (await client.stopTimer('Reviewed', started.data.id)) as { success: boolean };
    expect(stopped.success).toBe(true);
    await expect(client.getActiveTimer()).resolves.toBeNull();
    const entries = (await client.fetchRecentEntries()) as Array<{ id: string; notes: string }>;
    expect(entries.map((e) => e.id)).toContain(started.data.id);
  });
});

describe('stopTimer, logScreenshot, logActivities, sendHeartbeat', () => {
  it('a stop that does not reach the backend is never reported as a success', async () => {
    const { client, warnings } = makeClient(backend.baseUrl, await signedInStore());
    await backend.addFault({ count: 1, path: '/time/stop', action: 'non_json' });
    await expect(client.stopTimer('n', 'te_x')).resolves.toEqual({ success: false, offline: true });
    expect(warnings).toHaveLength(1);
    expect(warnings[0]).toMatch(/^\[Offline Mode\] Timer stopped locally: /);

    const down = makeClient(unreachable, await signedInStore());
    await expect(down.client.stopTimer('n', 'te_x')).resolves.toEqual({ success: false, offline: true });

    // An HTTP error is an answer: it fails with its status, for the caller to classify.
    await backend.addFault({ count: 1, path: '/time/stop', action: 'status', status: 503 });
    await expect(client.stopTimer('n', 'te_x')).rejects.toMatchObject({ status: 503 });
  });

  it('logScreenshot with the network down warns and fails', async () => {
    const { client, warnings } = makeClient(unreachable, await signedInStore());
    await expect(
      client.logScreenshot('te_1', 'data:image/jpeg;base64,AA==', 80, 1, 2, false),
    ).rejects.toThrow();
    expect(warnings).toHaveLength(1);
    expect(warnings[0]).toMatch(/^\[Offline Mode\] Screenshot saved locally: /);
  });

  it('an HTTP error in JSON is still an error: record sends fail with its status', async () => {
    const store = await signedInStore();
    const { client, warnings } = makeClient(backend.baseUrl, store);
    const activity = {
      appName: 'Code',
      windowTitle: 'a.ts',
      durationSeconds: 5,
      category: 'PRODUCTIVE' as const,
    };
    for (const status of [500, 503, 429, 401, 400]) {
      await backend.addFault({ count: 2, path: '/screenshots', action: 'status', status });
      await backend.addFault({ count: 1, path: '/activities', action: 'status', status });
      await expect(
        client.logScreenshot('te_1', 'data:image/jpeg;base64,AA==', 80, 1, 2, false),
      ).rejects.toMatchObject({ status });
      await expect(client.logActivities('te_1', [activity])).rejects.toMatchObject({ status });
      await backend.clearFaults();
    }
    // Refusals by the backend itself too: an unknown entry is a 404.
    await expect(client.logActivities('te_missing', [activity])).rejects.toMatchObject({ status: 404 });
    // An answer is not a network drop: no "saved locally" warnings.
    expect(warnings).toEqual([]);
  });

  it('logActivities with the network down fails with its warning', async () => {
    const down = makeClient(unreachable, await signedInStore());
    const activity = {
      appName: 'Code',
      windowTitle: 'a.ts',
      durationSeconds: 5,
      category: 'PRODUCTIVE' as const,
    };
    await expect(down.client.logActivities('te_1', [activity])).rejects.toThrow();
    expect(down.warnings[0]).toMatch(/^\[Offline Mode\] Activities logged locally: /);
  });

  it('sendHeartbeat never fails', async () => {
    const { client } = makeClient(unreachable, await signedInStore());
    await expect(client.sendHeartbeat('te_1')).resolves.toEqual({ success: false });
    const real = makeClient(backend.baseUrl, await signedInStore());
    await backend.addFault({ count: 1, path: '/time/heartbeat', action: 'non_json' });
    await expect(real.client.sendHeartbeat('te_1')).resolves.toEqual({ success: false });
  });

  it('a whole session reaches the backend: start, heartbeat, activities, screenshot, stop', async () => {
    const { client } = makeClient(backend.baseUrl, await signedInStore());
    const started = (await client.startTimer('prj_website', 'tsk_landing', 'Hero section')) as {
      data: { id: string };
    };
    const id = started.data.id;
    expect(await client.sendHeartbeat(id)).toMatchObject({ success: true });
    const activity = {
      appName: 'Code',
      windowTitle: 'hero.tsx',
      durationSeconds: 5,
      category: 'PRODUCTIVE' as const,
    };
    expect(await client.logActivities(id, [activity])).toMatchObject({ success: true });
    const image = 'data:image/jpeg;base64,' + Buffer.from([0xff, 0xd8, 0xff, 0xd9]).toString('base64');
    expect(await client.logScreenshot(id, image, 77, 3, 9, true)).toMatchObject({ success: true });
    expect(await client.stopTimer('Hero section', id)).toMatchObject({ success: true });

    const dump = (await backend.dump()) as {
      activities: Array<Record<string, unknown>>;
      screenshots: Array<Record<string, unknown>>;
    };
    expect(dump.activities.filter((a) => a.timeEntryId === id)).toEqual([expect.objectContaining(activity)]);
    expect(dump.screenshots.filter((s) => s.timeEntryId === id)).toEqual([
      expect.objectContaining({ activityScore: 77, mouseEvents: 3, keyboardEvents: 9, isBlurred: true }),
    ]);
  });
});

describe('sign-in and legal acceptance', () => {
  it('completeOAuth for a new account asks for legal acceptance, then signs in once accepted', async () => {
    const email = `new.user.${Date.now()}@example.test`;
    const accessToken = await backend.devToken(email);
    const { client } = makeClient(proxy.baseUrl);
    const first = await client.completeOAuth(accessToken);
    expect(first).toEqual({ needsTerms: true, email, fullName: expect.any(String) });
    const second = await client.completeOAuth(accessToken, true);
    expect(second).toMatchObject({ token: expect.any(String), user: expect.objectContaining({ email }) });
    const bodies = proxy.sent().map((r) => JSON.parse(r.body) as unknown);
    expect(bodies).toEqual([{ accessToken }, { accessToken, acceptedTerms: true }]);
  });

  it('completeOAuth with a spent token fails with the backend message', async () => {
    const accessToken = await backend.devToken();
    const { client } = makeClient(backend.baseUrl);
    await client.completeOAuth(accessToken);
    await expect(client.completeOAuth(accessToken)).rejects.toThrow(/invalid, expired or already used/);
  });

  it('login with a wrong password fails with the backend message', async () => {
    const { client } = makeClient(backend.baseUrl);
    await expect(client.login(backend.account.email, 'wrong')).rejects.toThrow('Invalid email or password');
  });

  it('acceptTerms syncs first and returns the acceptance', async () => {
    const store = new MemoryStore();
    const { client } = makeClient(backend.baseUrl, store);
    const { token, orgId } = await backend.signIn();
    store.setItem(STORE_KEYS.token, token);
    store.setItem(STORE_KEYS.org, JSON.stringify({ id: orgId }));
    const data = (await client.acceptTerms('2026.8')) as Record<string, unknown>;
    expect(typeof data.termsAcceptedAt).toBe('string');
  });
});

describe('error text for replies the backend does not produce', () => {
  type Op = (c: ApiClient) => Promise<unknown>;
  const ops: Record<string, Op> = {
    startTimer: (c) => c.startTimer('p', 't', 'n'),
    logManualTime: (c) =>
      c.logManualTime({
        startTime: '2026-01-01T00:00:00.000Z',
        endTime: '2026-01-01T01:00:00.000Z',
        notes: 'n',
        isBillable: true,
      }),
    login: (c) => c.login('a@b.c', 'p'),
    completeOAuth: (c) => c.completeOAuth('tok'),
    acceptTerms: (c) => c.acceptTerms('2026.8'),
  };

  it.each([
    ['startTimer', 422, '{"success":false}', 'Failed to start timer (422)'],
    ['startTimer', 404, '{"success":false,"message":"No such project"}', 'No such project'],
    ['startTimer', 200, '{"success":false,"error":"Quota reached"}', 'Quota reached'],
    ['startTimer', 500, 'oops', 'Failed to start timer (500)'],
    ['startTimer', 400, '{"success":false,"message":"","error":"E2"}', 'E2'],
    ['logManualTime', 200, '{"ok":true}', 'Failed to submit manual/offline time entry'],
    ['logManualTime', 500, '{"success":true,"message":"half done"}', 'half done'],
    ['login', 401, '{}', 'Authentication failed'],
    ['login', 200, '{"success":"true"}', 'Authentication failed'],
    ['completeOAuth', 400, '{"success":false,"details":{"needsTerms":false}}', 'Google sign-in failed'],
    ['completeOAuth', 400, '{"success":false,"message":"Link expired"}', 'Link expired'],
    ['completeOAuth', 403, '{"success":false,"details":{"needsTerms":true}}', 'Google sign-in failed'],
    ['acceptTerms', 200, 'not json', 'Could not save legal acceptance'],
    ['acceptTerms', 500, '{"error":"db down"}', 'db down'],
  ])('%s answered %s %s fails with "%s"', async (op, status, body, message) => {
    canned.reply = { status, body };
    const { client } = makeClient(canned.baseUrl);
    const error = await ops[op]!(client).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect((error as ApiError).message).toBe(message);
    expect((error as ApiError).status).toBe(status);
  });

  it.each([
    ['logManualTime', 200, 'gateway'],
    ['login', 200, '<html>'],
    ['completeOAuth', 502, ''],
  ])('%s answered %s with a body that is not JSON fails with the parser error', async (op, status, body) => {
    canned.reply = { status, body, contentType: 'text/html' };
    const { client } = makeClient(canned.baseUrl);
    await expect(ops[op]!(client)).rejects.toBeInstanceOf(SyntaxError);
  });

  it.each([
    ['{"success":true,"data":{"other":1}}', []],
    ['{"success":true}', []],
    ['{"success":true,"data":{"entries":[{"id":"e1"}]}}', [{ id: 'e1' }]],
  ])('fetchRecentEntries reads %s as %j', async (body, expected) => {
    canned.reply = { status: 200, body };
    const { client } = makeClient(canned.baseUrl);
    await expect(client.fetchRecentEntries()).resolves.toEqual(expected);
  });

  it('completeOAuth with 400 and needsTerms copies email and full name', async () => {
    canned.reply = {
      status: 400,
      body: '{"success":false,"details":{"needsTerms":true,"email":"x@y.z","fullName":"X Y","termsVersion":"2026.8"}}',
    };
    const { client } = makeClient(canned.baseUrl);
    await expect(client.completeOAuth('tok')).resolves.toEqual({
      needsTerms: true,
      email: 'x@y.z',
      fullName: 'X Y',
    });
  });
});
