// The backend requests made now and then, in a chunk of their own: the two sign-in requests and
// the legal acceptance. The client's own methods reach them through its request port.
import {
  ApiError,
  asReply,
  errorText,
  readJson,
  readJsonLeniently,
  type LegalRequest,
  type RequestPort,
  type SignInResult,
} from './client';

export async function login(port: RequestPort, email: string, password: string): Promise<SignInResult> {
  const response = await port.sendSignIn('/auth/login', { email, password });
  const reply = asReply(readJson(response));
  if (!response.ok || reply.success !== true) {
    throw new ApiError(errorText(reply, 'Authentication failed'), response.status);
  }
  return reply.data as SignInResult;
}

export async function completeOAuth(
  port: RequestPort,
  accessToken: string,
  acceptedTerms?: boolean,
): Promise<SignInResult | LegalRequest> {
  const response = await port.sendSignIn('/auth/oauth', { accessToken, acceptedTerms });
  const reply = asReply(readJson(response));
  const details = reply.details;
  if (response.status === 400 && details && typeof details === 'object' && details.needsTerms === true) {
    return { needsTerms: true, email: details.email, fullName: details.fullName };
  }
  if (!response.ok || reply.success !== true) {
    throw new ApiError(errorText(reply, 'Google sign-in failed'), response.status);
  }
  return reply.data as SignInResult;
}

/** Sent after the client's own sync, so the URL and headers follow the store as it is now. */
export async function acceptTerms(port: RequestPort, termsVersion: string): Promise<unknown> {
  const response = await port.send('POST', '/auth/accept-terms', { termsVersion });
  const reply = readJsonLeniently(response);
  if (!response.ok || reply.success !== true) {
    throw new ApiError(errorText(reply, 'Could not save legal acceptance'), response.status);
  }
  return reply.data;
}
