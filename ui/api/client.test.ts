import { describe, expect, it } from 'vitest';
import { ApiClient, isLocalServerUrl, MemoryStore, STORE_KEYS } from './client';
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
