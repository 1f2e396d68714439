// "Today" is the user's local calendar day: it begins at local midnight, whatever the offset
// (a daylight-saving change makes a day 23 or 25 hours long, never shifts its midnight).
import type { TimeEntry } from './records';

/** The local calendar day of a moment, as "YYYY-MM-DD". */
export function localDayKey(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** Milliseconds from `ms` to the next local midnight (always more than 0). */
export function msUntilNextLocalMidnight(ms: number): number {
  const d = new Date(ms);
  const next = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1, 0, 0, 0, 0).getTime();
  return Math.max(1, next - ms);
}

/**
 * The entries that started on the given local day, in their order. An entry whose start
 * cannot be read is kept: it cannot be shown to belong to another day, and dropping it would
 * hide work.
 */
export function entriesOfDay(entries: readonly TimeEntry[], dayKey: string): TimeEntry[] {
  return entries.filter((entry) => {
    const start = typeof entry.startTime === 'string' ? Date.parse(entry.startTime) : Number.NaN;
    return Number.isNaN(start) || localDayKey(start) === dayKey;
  });
}
