// Turning a browser sign-in callback link into a token or an error.

export interface SignInCallbackResult {
  accessToken?: string;
  error?: string;
}

// The program's own scheme has no host of its own; swapping it for an ordinary https URL on a
// placeholder host lets the standard URL parser split fragment and query for us. The link's
// own host and path ("//auth/callback") then become the placeholder URL's path.
const OWN_SCHEME = /^pendula:/i;
const PLACEHOLDER_ORIGIN = 'https://pendula.invalid';

function firstPresent(sources: Array<[URLSearchParams, string]>): string | undefined {
  for (const [params, name] of sources) {
    const value = params.get(name);
    if (value !== null && value !== '') return value;
  }
  return undefined;
}

/** Some providers encode the token twice; a token that does not decode again is used as it is. */
function decodeOnceMore(value: string): string {
  try {
    return decodeURIComponent(value);
  } catch {
    return value;
  }
}

export function parseSignInCallback(link: string): SignInCallbackResult {
  const text = OWN_SCHEME.test(link) ? PLACEHOLDER_ORIGIN + link.replace(OWN_SCHEME, '') : link;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return { error: 'Invalid sign-in link.' };
  }
  const fragment = new URLSearchParams(url.hash.replace(/^#/, ''));
  const query = url.searchParams;

  const result: SignInCallbackResult = {};
  const token = firstPresent([
    [fragment, 'access_token'],
    [query, 'access_token'],
    [fragment, 'id_token'],
    [query, 'id_token'],
  ]);
  if (token !== undefined) result.accessToken = decodeOnceMore(token);
  const error = firstPresent([
    [fragment, 'error_description'],
    [query, 'error_description'],
    [fragment, 'error'],
    [query, 'error'],
  ]);
  if (error !== undefined) result.error = error;
  return result;
}

/**
 * True only for the program's own callback link, `pendula://auth/callback`, as the URL parser
 * reads it: the scheme in any letter case (the parser lowers it), host and path exactly. Any
 * web page can make a browser open a link, so one that merely mentions "/auth/callback"
 * somewhere (another scheme, another host, a longer path) must not count.
 */
export function isSignInCallbackLink(link: string): boolean {
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return false;
  }
  return (
    url.protocol === 'pendula:' &&
    url.username === '' &&
    url.password === '' &&
    url.host === 'auth' &&
    url.pathname === '/callback'
  );
}

/** A link as it may appear in a console line: without its query and fragment, which carry tokens. */
export function linkForLog(link: string): string {
  const cut = link.search(/[?#]/);
  return JSON.stringify(cut === -1 ? link : link.slice(0, cut));
}

/**
 * The first link of a list that is a sign-in callback; null for anything else. Each link passed
 * over is reported to `onIgnored`.
 */
export function pickCallbackLink(
  links: unknown,
  onIgnored: (link: string) => void = () => {},
): string | null {
  if (!Array.isArray(links)) return null;
  for (const link of links) {
    if (typeof link !== 'string') continue;
    if (isSignInCallbackLink(link)) return link;
    onIgnored(link);
  }
  return null;
}

/** True when the page itself was opened at the callback address (the browser sign-in in a plain browser). */
export function isCallbackPath(pathname: string): boolean {
  return pathname.startsWith('/auth/callback');
}
