// Reads the one build-settings source (config/settings.json) for Vite and vitest.
// Runs in Node at build time only; the UI reads the result through ui/config.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export interface BuildSettings {
  applicationIdentifier: string;
  productName: string;
  version: string;
  defaultApiBase: string;
  serviceSiteHost: string;
  desktopLoginUrl: string;
  helpUrl: string;
  developersUrl: string;
  termsUrl: string;
  privacyUrl: string;
  googleAccountsHost: string;
  googleAccountsCountryStem: string;
  firebaseHostingDomain: string;
  disableGoogleAuth: string;
  /** Whether mutating requests carry an Idempotency-Key; off only for a backend that refuses it. */
  sendIdempotencyKeys?: boolean;
}

const settingsPath = fileURLToPath(new URL('../../config/settings.json', import.meta.url));

/** The path below a backend's origin where it serves its desktop-login page. */
export const DESKTOP_LOGIN_PATH = '/auth/desktop-login';

/**
 * The desktop-login page of the backend at `apiBase`: its origin plus the fixed path. A base
 * that is not an absolute http(s) URL fails the build, since the sign-in button would
 * otherwise open nothing useful. config/settings.cmake derives the native value the same way.
 */
export function desktopLoginFor(apiBase: string): string {
  let url: URL;
  try {
    url = new URL(apiBase);
  } catch {
    throw new Error(`PENDULA_API_BASE is not an absolute URL: "${apiBase}"`);
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    throw new Error(`PENDULA_API_BASE must be an http or https URL: "${apiBase}"`);
  }
  return url.origin + DESKTOP_LOGIN_PATH;
}

/**
 * The settings file with the build's overrides: PENDULA_API_BASE replaces the API base, and
 * unless PENDULA_DESKTOP_LOGIN_URL names the page itself, the desktop-login page moves with
 * the base to that backend (a build pointed at a local backend must not send its browser
 * sign-in to the production site).
 */
export function applyOverrides(
  raw: BuildSettings,
  env: Record<string, string | undefined>,
): BuildSettings {
  const apiBase = env.PENDULA_API_BASE?.trim();
  const desktopLogin = env.PENDULA_DESKTOP_LOGIN_URL?.trim();
  const settings = { ...raw };
  if (apiBase) settings.defaultApiBase = apiBase;
  if (desktopLogin) {
    settings.desktopLoginUrl = desktopLogin;
  } else if (apiBase && apiBase !== raw.defaultApiBase) {
    settings.desktopLoginUrl = desktopLoginFor(apiBase);
  }
  return settings;
}

export function readBuildSettings(env: Record<string, string | undefined>): BuildSettings {
  const raw = JSON.parse(readFileSync(settingsPath, 'utf8')) as BuildSettings;
  return applyOverrides(raw, env);
}

export function buildDefines(env: Record<string, string | undefined>): Record<string, string> {
  return { __PENDULA_BUILD_SETTINGS__: JSON.stringify(readBuildSettings(env)) };
}
