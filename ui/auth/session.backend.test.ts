// The sign-in dialog's own password request against the reference backend.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { ApiClient, MemoryStore } from '../api/client';
import {
  closedPortUrl,
  startBackend,
  startRecordingProxy,
  type BackendHandle,
  type FaultRule,
  type RecordingProxy,
} from '../test-support';
import { checkSignInLink, passwordSignIn, storeSignInResult } from './session';

let backend: BackendHandle;
let proxy: RecordingProxy;

beforeAll(async () => {
  backend = await startBackend();
  proxy = await startRecordingProxy(backend.baseUrl);
});
afterAll(async () => {
  await proxy?.close();
  await backend?.stop();
});
beforeEach(async () => {
  await backend.clearFaults();
});

describe('password sign-in', () => {
  it('sends only Content-Type, then stores the result and hands the credentials to the client', async () => {
    const { email, password, organizationId } = backend.account;
    const result = await passwordSignIn(proxy.baseUrl, email, password);
    const sent = proxy.sent().at(-1);
    expect(sent?.path).toBe('/api/v1/auth/login');
    expect(sent?.headers['content-type']).toBe('application/json');
    expect(sent?.headers.authorization).toBeUndefined();
    expect(sent?.headers['x-organization-id']).toBeUndefined();
    expect(JSON.parse(sent?.body ?? '{}')).toEqual({ email, password });

    const store = new MemoryStore();
    const client = new ApiClient({ store, defaultApiBase: backend.baseUrl });
    storeSignInResult(result, store, client);
    expect(store.getItem('auth_token')).toBe(result.token);
    expect(JSON.parse(store.getItem('auth_user') ?? '{}')).toMatchObject({ email });
    expect(JSON.parse(store.getItem('auth_org') ?? '{}')).toMatchObject({ id: organizationId });
    expect(client.getHeaders()).toEqual({
      'Content-Type': 'application/json',
      'x-organization-id': organizationId,
      Authorization: `Bearer ${result.token}`,
    });
    // The stored credentials work for the authenticated requests that follow.
    expect(((await client.fetchProjects()) as unknown[]).length).toBeGreaterThan(0);
  });

  it.each<[string, FaultRule | null, string, (expected: { message?: string; status: number }) => string]>([
    ['a 401 with a message', null, 'wrong-password', (r) => r.message ?? ''],
    [
      'a 401 gateway page',
      { count: 1, path: '/auth/login', action: 'non_json', status: 401 },
      'irrelevant',
      () => 'Login failed (401)',
    ],
    [
      'a 2xx gateway page',
      { count: 1, path: '/auth/login', action: 'non_json', status: 200 },
      'irrelevant',
      () => 'Login failed (200)',
    ],
  ])('fails on %s with the text to show', async (_name, fault, password, text) => {
    const direct = await fetch(`${backend.baseUrl}/auth/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: backend.account.email, password: 'wrong-password' }),
    });
    const reply = { status: direct.status, ...((await direct.json()) as { message?: string }) };
    expect(reply.status).toBe(401);
    if (fault) await backend.addFault(fault);
    const expected = text(reply);
    expect(expected).not.toBe('');
    await expect(passwordSignIn(backend.baseUrl, backend.account.email, password)).rejects.toThrow(expected);
  });

  it('fails with the platform network error when nothing answers', async () => {
    const url = await closedPortUrl();
    const failure = await passwordSignIn(url, 'a@b.c', 'x').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(TypeError);
    expect((failure as Error).message).not.toBe('');
  });
});

describe('checking a sign-in link before asking whether to switch', () => {
  it('names an existing account, sends no credentials, and spends the token', async () => {
    const token = await backend.devToken();
    const answer = await checkSignInLink(proxy.baseUrl, token);
    const sent = proxy.sent().at(-1);
    expect(sent?.path).toBe('/api/v1/auth/oauth');
    expect(sent?.headers.authorization).toBeUndefined();
    expect(sent?.headers['x-organization-id']).toBeUndefined();
    expect(JSON.parse(sent?.body ?? '{}')).toEqual({ accessToken: token });
    expect(answer).toMatchObject({
      token: expect.any(String),
      user: { email: backend.account.email },
      activeOrganization: { id: backend.account.organizationId },
    });
    await expect(checkSignInLink(backend.baseUrl, token)).rejects.toThrow('already used');
  });

  it('names an identity without a workspace from its legal request, leaving its token for the callback screen', async () => {
    const token = await backend.devToken('fresh.person@example.test');
    for (let i = 0; i < 2; i += 1) {
      expect(await checkSignInLink(backend.baseUrl, token)).toEqual({
        needsTerms: true,
        email: 'fresh.person@example.test',
        fullName: expect.any(String),
      });
    }
    const client = new ApiClient({ store: new MemoryStore(), defaultApiBase: backend.baseUrl });
    expect(await client.completeOAuth(token, true)).toMatchObject({
      user: { email: 'fresh.person@example.test' },
    });
  });
});
