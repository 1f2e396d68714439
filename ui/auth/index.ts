export { currentLegalVersion, requiresLegalAcceptance } from './legal';
export { parseSignInCallback, pickCallbackLink, isSignInCallbackLink, isCallbackPath } from './callback';
export type { SignInCallbackResult } from './callback';
export { startCallbackIntake } from './intake';
export type { CallbackIntake, IntakeSources } from './intake';
export { desktopLoginUrl, isGoogleSignInEnabled, servicePages } from './settings';
export { SignInDialog } from './SignInDialog';
export { SignInCallbackScreen } from './SignInCallbackScreen';
export { LegalConsentDialog } from './LegalConsentDialog';
