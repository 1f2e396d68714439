import { describe, expect, it, vi } from 'vitest';
import {
  ApiClient,
  ApiError,
  isLocalServerUrl,
  isUnreachable,
  MemoryStore,
  outcomeOfFailure,
  outcomeOfStatus,
  STORE_KEYS,
} from './client';
import { defaultApiBase } from '../config';

const DEFAULT = 'https://api.example.test/api/v1';

function clientWith(entries: Record<string, string>) {
  const store = new MemoryStore();
  for (const [k, v] of Object.entries(entries)) store.setItem(k, v);
  const client = new ApiClient({
    store,
    defaultApiBase: DEFAULT,
    fetch: () => Promise.reject(new Error('no network')),
  });
  return { client, store };
}

describe('isLocalServerUrl', () => {
  it.each([
    ['http://localhost:3000/api/v1', true],
    ['HTTPS://LocalHost/api', true],
    ['https://my-localhost-proxy.example.com', true],
    ['http://127.0.0.1:8080', true],
    ['https://api.127.0.0.1.nip.io/api/v1', true],
    ['https://api.pendula.app/api/v1', false],
    ['http://127.0.0.2/api/v1', false],
    ['http://[::1]:3000', false],
    ['', false],
  ])('%s -> %s', (url, expected) => {
    expect(isLocalServerUrl(url)).toBe(expected);
  });
});

describe('default API base', () => {
  it('comes from the build settings and ends in /api/v1', () => {
    expect(defaultApiBase).toMatch(/\/api\/v1$/);
    expect(new ApiClient({ store: new MemoryStore() }).getServerUrl()).toBe(defaultApiBase);
  });
});

interface HeaderRow {
  name: string;
  store: Record<string, string>;
  headers: Record<string, string>;
}

describe('syncAuth and getHeaders', () => {
  it.each<HeaderRow>([
    { name: 'empty store', store: {}, headers: { 'Content-Type': 'application/json' } },
    {
      name: 'token and organisation',
      store: { auth_token: 'tok-1', auth_org: JSON.stringify({ id: 'org-9', name: 'Acme' }) },
      headers: {
        'Content-Type': 'application/json',
        'x-organization-id': 'org-9',
        Authorization: 'Bearer tok-1',
      },
    },
    {
      name: 'token only',
      store: { auth_token: 'tok-1' },
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer tok-1' },
    },
    {
      name: 'organisation that is not JSON',
      store: { auth_token: 'tok-1', auth_org: '{not json' },
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer tok-1' },
    },
    {
      name: 'organisation that is JSON null or has no id',
      store: { auth_org: 'null' },
      headers: { 'Content-Type': 'application/json' },
    },
    {
      name: 'organisation without id',
      store: { auth_org: '{"name":"x"}' },
      headers: { 'Content-Type': 'application/json' },
    },
    { name: 'empty token', store: { auth_token: '' }, headers: { 'Content-Type': 'application/json' } },
  ])('$name', ({ store, headers }) => {
    const { client } = clientWith(store);
    const built = client.getHeaders();
    expect(built).toEqual(headers);
    // order matters on the wire: Content-Type, organisation, then Authorization
    expect(Object.keys(built)).toEqual(Object.keys(headers));
  });

  it('keeps the last token and organisation after the keys are removed, until setAuth replaces them', () => {
    const { client, store } = clientWith({ auth_token: 'tok-1', auth_org: '{"id":"org-1"}' });
    store.removeItem(STORE_KEYS.token);
    store.removeItem(STORE_KEYS.org);
    expect(client.getHeaders()).toEqual({
      'Content-Type': 'application/json',
      'x-organization-id': 'org-1',
      Authorization: 'Bearer tok-1',
    });
    store.setItem(STORE_KEYS.org, '{bad');
    expect(client.getHeaders()['x-organization-id']).toBe('org-1');
    client.setAuth('tok-2', null);
    expect(client.getHeaders()).toEqual({
      'Content-Type': 'application/json',
      Authorization: 'Bearer tok-2',
    });
    expect(store.getItem(STORE_KEYS.token)).toBeNull(); // setAuth writes nothing
  });

  it('a newly stored value replaces the in-memory one', () => {
    const { client, store } = clientWith({ auth_token: 'old', auth_org: '{"id":"o1"}' });
    store.setItem(STORE_KEYS.token, 'new');
    store.setItem(STORE_KEYS.org, '{"id":"o2"}');
    expect(client.getHeaders()).toMatchObject({ Authorization: 'Bearer new', 'x-organization-id': 'o2' });
  });
});

describe('server URL', () => {
  it.each([
    ['http://LOCALHOST:4000/api/v1', DEFAULT, null],
    ['http://127.0.0.1:4000/api/v1', DEFAULT, null],
    ['https://eu.pendula.app/api/v1', 'https://eu.pendula.app/api/v1', 'https://eu.pendula.app/api/v1'],
  ])('stored %s -> base %s, stored afterwards %s', (stored, base, kept) => {
    const { client, store } = clientWith({ api_server_url: stored });
    expect(client.getServerUrl()).toBe(base);
    expect(store.getItem(STORE_KEYS.serverUrl)).toBe(kept);
  });

  it('setServerUrl stores without a check; the next sync drops a local one', () => {
    const { client, store } = clientWith({});
    client.setServerUrl('https://other.example/api/v1');
    expect(client.getServerUrl()).toBe('https://other.example/api/v1');
    expect(store.getItem(STORE_KEYS.serverUrl)).toBe('https://other.example/api/v1');

    client.setServerUrl('http://localhost:9/api/v1');
    expect(client.getServerUrl()).toBe('http://localhost:9/api/v1');
    expect(store.getItem(STORE_KEYS.serverUrl)).toBe('http://localhost:9/api/v1');
    client.syncAuth();
    expect(client.getServerUrl()).toBe(DEFAULT);
    expect(store.getItem(STORE_KEYS.serverUrl)).toBeNull();
  });

  it('a missing key leaves the base as it was', () => {
    const { client, store } = clientWith({ api_server_url: 'https://a.example/api/v1' });
    store.removeItem(STORE_KEYS.serverUrl);
    client.syncAuth();
    expect(client.getServerUrl()).toBe('https://a.example/api/v1');
  });
});

// ---------------------------------------------------------------------------------------------
// Delivery: the outcome of every status class, deadlines, idempotency keys, identifiers.

interface Sent {
  url: string;
  init: RequestInit;
}

/** A client whose transport answers from `reply` and records what was sent. */
function wired(reply: (url: string, init: RequestInit) => Promise<Response>, options: object = {}) {
  const sent: Sent[] = [];
  const store = new MemoryStore();
  store.setItem('auth_token', 'tok');
  const client = new ApiClient({
    store,
    defaultApiBase: DEFAULT,
    logger: { warn: () => undefined },
    fetch: (url, init) => {
      sent.push({ url, init });
      return reply(url, init);
    },
    ...options,
  });
  return { client, sent };
}

const json = (status: number, body: unknown = { success: status < 400 }) =>
  Promise.resolve(new Response(JSON.stringify(body), { status }));

describe('outcome of a send', () => {
  it.each([
    [200, 'delivered'],
    [201, 'delivered'],
    [401, 'auth'],
    [408, 'retry'],
    [429, 'retry'],
    [500, 'retry'],
    [503, 'retry'],
    [400, 'rejected'],
    [404, 'rejected'],
    [409, 'rejected'],
    [422, 'rejected'],
  ] as const)('HTTP %i -> %s', (status, outcome) => {
    expect(outcomeOfStatus(status)).toBe(outcome);
  });

  it.each([
    ['a JSON error reply', 503, 'retry'],
    ['a JSON refusal', 400, 'rejected'],
    ['a refused token', 401, 'auth'],
  ] as const)(
    'a record send answered with %s fails with its status (%i -> %s)',
    async (_n, status, outcome) => {
      const { client } = wired(() => json(status, { success: false, message: 'nope' }));
      const error = await client.logActivities('te-1', []).catch((e: unknown) => e);
      expect(error).toBeInstanceOf(ApiError);
      expect(error).toMatchObject({ status, message: 'nope' });
      expect(outcomeOfFailure(error)).toBe(outcome);
      const shotError = await client.logScreenshot('te-1', 'data:', 1, 2, 3, false).catch((e: unknown) => e);
      expect(outcomeOfFailure(shotError)).toBe(outcome);
    },
  );

  it.each([
    ['the network is down', () => Promise.reject(new TypeError('Failed to fetch'))],
    ['a gateway page', () => Promise.resolve(new Response('<html>502</html>', { status: 502 }))],
    ['an error page that says 404', () => Promise.resolve(new Response('<html>no</html>', { status: 404 }))],
    ['a captive portal', () => Promise.resolve(new Response('<html>login</html>', { status: 200 }))],
  ])('a record send when %s keeps the record (retry)', async (_name, reply) => {
    const { client } = wired(reply);
    const error = await client.logActivities('te-1', []).catch((e: unknown) => e);
    expect(outcomeOfFailure(error)).toBe('retry');
    expect(isUnreachable(error)).toBe(true);
  });

  it('a stop is a success only when the backend said so', async () => {
    const down = wired(() => Promise.reject(new TypeError('Failed to fetch')));
    await expect(down.client.stopTimer('n', 'te-1')).resolves.toEqual({ success: false, offline: true });
    const refused = wired(() => json(409, { success: false }));
    await expect(refused.client.stopTimer('n', 'te-1')).rejects.toMatchObject({ status: 409 });
    const ok = wired(() => json(200, { success: true, data: { id: 'te-1' } }));
    await expect(ok.client.stopTimer('n', 'te-1')).resolves.toMatchObject({ success: true });
  });
});

describe('deadlines', () => {
  it('a request that never answers fails at its deadline, JSON at 15 s and screenshots at 60 s', async () => {
    vi.useFakeTimers();
    try {
      const aborted: string[] = [];
      const { client } = wired(
        (url, init) =>
          new Promise((_, reject) => {
            init.signal?.addEventListener('abort', () => {
              aborted.push(url);
              reject(new DOMException('aborted', 'AbortError'));
            });
          }),
      );
      const activity = client.logActivities('te-1', []).catch((e: unknown) => e);
      const shot = client.logScreenshot('te-1', 'data:', 1, 2, 3, false).catch((e: unknown) => e);
      const heartbeat = client.sendHeartbeat('te-1');
      const projects = client.fetchProjects();
      await vi.advanceTimersByTimeAsync(14_999);
      expect(aborted).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(await activity).toMatchObject({ timedOut: true, offline: true });
      expect(await heartbeat).toEqual({ success: false });
      expect(await projects).toEqual([]);
      expect(aborted).toHaveLength(3);
      await vi.advanceTimersByTimeAsync(45_000);
      expect(await shot).toMatchObject({ timedOut: true });
      expect(aborted).toHaveLength(4);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a transport that ignores the abort still cannot hold the caller', async () => {
    vi.useFakeTimers();
    try {
      const { client } = wired(() => new Promise<Response>(() => undefined), { deadlines: { jsonMs: 1000 } });
      const started = client.startTimer('p', 't', 'n');
      await vi.advanceTimersByTimeAsync(1000);
      await expect(started).resolves.toEqual({ success: false, offline: true });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('what mutating requests carry', () => {
  const header = (s: Sent | undefined, name: string) => (s?.init.headers as Record<string, string>)[name];

  it('an Idempotency-Key on every POST, the given one reused, none on reads', async () => {
    const { client, sent } = wired(() => json(200, { success: true, data: { id: 'x' } }));
    await client.logActivities('te-1', [], { idempotencyKey: 'key-a' });
    await client.logActivities('te-1', [], { idempotencyKey: 'key-a' });
    await client.sendHeartbeat('te-1');
    await client.sendHeartbeat('te-1');
    await client.fetchProjects();
    expect(header(sent[0], 'Idempotency-Key')).toBe('key-a');
    expect(header(sent[1], 'Idempotency-Key')).toBe('key-a');
    const made = [header(sent[2], 'Idempotency-Key'), header(sent[3], 'Idempotency-Key')];
    expect(
      made.every((k) => /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(k ?? '')),
    ).toBe(true);
    expect(made[0]).not.toBe(made[1]);
    expect(header(sent[4], 'Idempotency-Key')).toBeUndefined();
  });

  it('no key when the build setting turns them off', async () => {
    const { client, sent } = wired(() => json(200), { idempotencyKeys: false });
    await client.logActivities('te-1', [], { idempotencyKey: 'key-a' });
    expect(header(sent[0], 'Idempotency-Key')).toBeUndefined();
  });

  it('identifiers as the backend gave them, and the stop moment and billable flag', async () => {
    const { client, sent } = wired(() => json(200, { success: true, data: { id: 'te-9' } }));
    await client.startTimer(42, 7001, 'n', { isBillable: false });
    await client.stopTimer('n', 'te-9', { endTime: '2026-01-01T10:00:00.000Z', isBillable: false });
    expect(JSON.parse(String(sent[0]?.init.body))).toEqual({
      projectId: 42,
      taskId: 7001,
      notes: 'n',
      isBillable: false,
    });
    expect(JSON.parse(String(sent[1]?.init.body))).toEqual({
      notes: 'n',
      timeEntryId: 'te-9',
      endTime: '2026-01-01T10:00:00.000Z',
      isBillable: false,
    });
  });

  it('tells observers whether the backend answered and whether it refused the token', async () => {
    let reply: () => Promise<Response> = () => Promise.reject(new TypeError('down'));
    const { client } = wired(() => reply());
    const seen: unknown[] = [];
    client.observe((o) => seen.push(o));
    await client.fetchProjects();
    reply = () => json(401, { success: false });
    await client.fetchProjects();
    reply = () => json(200, { success: true, data: [] });
    await client.fetchProjects();
    expect(seen).toEqual([
      { reached: false },
      { reached: true, status: 401, auth: true },
      { reached: true, status: 200, auth: false },
    ]);
  });
});
