// The sign-in requests made beside the backend client: the password sign-in and the link check.
import type { LegalRequest } from '../api/client';
import type { SignInResult } from '../app/records';

// Kept in a module of its own so the main script can store a sign-in without the requests below.
export { storeSignInResult, type CredentialSink } from './stored-sign-in';

export type FetchFn = (input: string, init: RequestInit) => Promise<Response>;

async function readReply(response: Response): Promise<Record<string, unknown>> {
  try {
    const parsed: unknown = JSON.parse(await response.text());
    if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) {
      return parsed as Record<string, unknown>;
    }
  } catch {
    // not JSON: an empty reply
  }
  return {};
}

const LINK_CHECK_DEADLINE_MS = 20_000;

/**
 * Exchanges a callback link's one-time token to learn whose sign-in it is, before the user is
 * asked whether to switch to it. It goes beside the backend client on purpose: nothing is
 * stored, the client's credentials stay as they are, and a refused token (401) is not taken
 * for the current sign-in having expired. Resolves with the sign-in result, or with the legal
 * request of an identity that has no workspace yet (whose token is then still unspent).
 */
export async function checkSignInLink(
  serverUrl: string,
  accessToken: string,
  fetchFn: FetchFn = (input, init) => globalThis.fetch(input, init),
): Promise<SignInResult | LegalRequest> {
  const abort = new AbortController();
  const deadline = setTimeout(() => abort.abort(), LINK_CHECK_DEADLINE_MS);
  try {
    const response = await fetchFn(`${serverUrl}/auth/oauth`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ accessToken }),
      signal: abort.signal,
    });
    const reply = await readReply(response);
    const details = reply.details as Record<string, unknown> | undefined;
    if (response.status === 400 && details && typeof details === 'object' && details.needsTerms === true) {
      return { needsTerms: true, email: details.email, fullName: details.fullName };
    }
    const data = reply.data as SignInResult | undefined;
    if (
      !response.ok ||
      reply.success !== true ||
      !data ||
      typeof data.token !== 'string' ||
      data.token === ''
    ) {
      const message = typeof reply.message === 'string' && reply.message !== '' ? reply.message : undefined;
      throw new Error(message ?? `Google sign-in failed (${response.status || 'network'})`);
    }
    return data;
  } finally {
    clearTimeout(deadline);
  }
}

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
  const reply = await readReply(response);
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
