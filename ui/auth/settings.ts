import { buildSettings } from '../config';

const DEFAULT_DESKTOP_LOGIN = `https://${buildSettings.serviceSiteHost || 'pendula.app'}/auth/desktop-login`;

/** The desktop-login page opened by the Google button: the setting trimmed, one trailing "/" removed. */
export function desktopLoginUrl(setting: string | undefined = buildSettings.desktopLoginUrl): string {
  const trimmed = (setting ?? '').trim();
  if (trimmed === '') return DEFAULT_DESKTOP_LOGIN;
  return trimmed.endsWith('/') ? trimmed.slice(0, -1) : trimmed;
}

/** The Google button is hidden only when the build sets DISABLE_GOOGLE_AUTH to "1" (blanks ignored). */
export function isGoogleSignInEnabled(
  setting: string | undefined = buildSettings.disableGoogleAuth,
): boolean {
  return (setting ?? '').trim() !== '1';
}

/** The service's pages, opened in the system browser. */
export const servicePages = {
  help: buildSettings.helpUrl,
  developers: buildSettings.developersUrl,
  terms: buildSettings.termsUrl,
  privacy: buildSettings.privacyUrl,
} as const;
