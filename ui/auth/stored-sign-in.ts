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
