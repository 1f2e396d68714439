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

export function readBuildSettings(env: Record<string, string | undefined>): BuildSettings {
  const raw = JSON.parse(readFileSync(settingsPath, 'utf8')) as BuildSettings;
  const override = env.PENDULA_API_BASE?.trim();
  return override ? { ...raw, defaultApiBase: override } : raw;
}

export function buildDefines(env: Record<string, string | undefined>): Record<string, string> {
  return { __PENDULA_BUILD_SETTINGS__: JSON.stringify(readBuildSettings(env)) };
}
