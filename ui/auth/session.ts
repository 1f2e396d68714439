// What every successful sign-in leaves behind: the store keys and the client's credentials.
import { apiClient, defaultStore, type KeyValueStore } from '../api/client';
import type { SignInResult } from '../app/records';

export interface CredentialSink {
  setAuth(token: string, orgId?: string | null): void;
}

export function storeSignInResult(
  result: SignInResult,
  store: KeyValueStore = defaultStore(),
  client: CredentialSink = apiClient,
): void {
  const org = result.activeOrganization ?? null;
  store.setItem('auth_token', result.token);
  store.setItem('auth_user', JSON.stringify(result.user ?? null));
  // Without an organisation "null" is stored, which yields no organisation header.
  store.setItem('auth_org', JSON.stringify(org));
  const orgId =
    org && (typeof org.id === 'string' || typeof org.id === 'number') ? String(org.id) : undefined;
  client.setAuth(result.token, orgId);
}

export type FetchFn = (input: string, init: RequestInit) => Promise<Response>;

/**
 * The sign-in dialog's own password request (Content-Type only; the reply's `error` member is
 * not consulted). Resolves with the sign-in result or rejects with the text to show.
 */
export async function passwordSignIn(
  serverUrl: string,
  email: string,
  password: string,
  fetchFn: FetchFn = (input, init) => globalThis.fetch(input, init),
): Promise<SignInResult> {
  const response = await fetchFn(`${serverUrl}/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password }),
  });
  let reply: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(await response.text());
    if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) {
      reply = parsed as Record<string, unknown>;
    }
  } catch {
    // not JSON: an empty reply
  }
  if (!response.ok || reply.success !== true) {
    const message = typeof reply.message === 'string' && reply.message !== '' ? reply.message : undefined;
    throw new Error(message ?? `Login failed (${response.status || 'network'})`);
  }
  const data = reply.data as SignInResult | undefined;
  if (!data || typeof data.token !== 'string' || data.token === '') {
    // A "success" without a token cannot sign anyone in; say so instead of storing nothing.
    throw new Error(`Login failed (${response.status || 'network'})`);
  }
  return data;
}
