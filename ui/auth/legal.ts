/** The version of the terms and privacy policy that a user must have accepted before tracking. */
export const currentLegalVersion = '2026.8';

/** The members of a user record that decide whether the current terms were accepted. */
export interface LegalFields {
  termsAcceptedAt?: string | null;
  privacyAcceptedAt?: string | null;
  termsVersion?: string | null;
}

const present = (value: unknown): boolean => typeof value === 'string' && value !== '';

/**
 * True unless the user accepted both documents, in the current version. No user at all also
 * counts as "not accepted", so callers never start tracking for an unknown person.
 */
export function requiresLegalAcceptance(user: LegalFields | null | undefined): boolean {
  if (!user) return true;
  return !(
    present(user.termsAcceptedAt) &&
    present(user.privacyAcceptedAt) &&
    user.termsVersion === currentLegalVersion
  );
}
