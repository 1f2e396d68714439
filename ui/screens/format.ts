// Texts the main-window views derive from their inputs.

/** Two letters for the header's avatar: first and last name, parenthesised parts left out. */
export function userInitials(fullName: string | null | undefined): string {
  if (!fullName) return 'U';
  const pieces = fullName
    .replace(/\s*\([^)]*\)/g, '')
    .trim()
    .split(/\s+/)
    .filter(Boolean);
  if (pieces.length === 0) return 'U';
  const first = pieces[0] ?? '';
  if (pieces.length === 1) return first.slice(0, 2).toUpperCase();
  return (first.charAt(0) + (pieces[pieces.length - 1] ?? '').charAt(0)).toUpperCase();
}

const twoDigits = (n: number) => String(n).padStart(2, '0');

/** hh:mm:ss; the hours keep counting past 24 and may grow beyond two digits. */
export function formatElapsed(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${twoDigits(Math.floor(s / 3600))}:${twoDigits(Math.floor((s % 3600) / 60))}:${twoDigits(s % 60)}`;
}

export const DAILY_GOAL_HOURS = 8;

export interface TrackedTotal {
  seconds: number;
  /** Hours with one decimal, e.g. "4.0". */
  hoursText: string;
  /** Completion of the daily goal, 0 to 100. */
  percent: number;
}

export function trackedTotal(
  entries: ReadonlyArray<{ durationSeconds?: number | null }>,
  currentElapsedSeconds: number,
): TrackedTotal {
  const finite = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) ? n : 0);
  const seconds =
    entries.reduce((sum, entry) => sum + finite(entry.durationSeconds), 0) + finite(currentElapsedSeconds);
  const percent = Math.max(0, Math.min(100, Math.round((seconds / (DAILY_GOAL_HOURS * 3600)) * 100)));
  return { seconds, hoursText: (seconds / 3600).toFixed(1), percent };
}

/** An entry's duration as hours with two decimals. */
export function entryHours(durationSeconds: number | null | undefined): string {
  const s = typeof durationSeconds === 'number' && Number.isFinite(durationSeconds) ? durationSeconds : 0;
  return (s / 3600).toFixed(2);
}

interface PlatformSource {
  platform?: string;
  userAgent?: string;
  userAgentData?: { platform?: string };
}

/** The name of the system the page runs on, as the header's pill shows it. */
export function platformName(source: PlatformSource | undefined = globalThis.navigator): string {
  const raw = [source?.userAgentData?.platform, source?.platform, source?.userAgent]
    .filter((v): v is string => typeof v === 'string' && v.length > 0)
    .join(' ');
  if (/mac|iphone|ipad/i.test(raw)) return 'macOS';
  if (/win/i.test(raw)) return 'Windows';
  if (/cros/i.test(raw)) return 'ChromeOS';
  if (/linux|x11|bsd/i.test(raw)) return 'Linux';
  return source?.userAgentData?.platform || source?.platform || 'Desktop';
}
