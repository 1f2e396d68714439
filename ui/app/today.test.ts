import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { entriesOfDay, localDayKey, msUntilNextLocalMidnight } from './today';

// A zone with daylight-saving changes: 29 March 2026 has 23 hours, 25 October 2026 has 25.
const ZONE = 'Europe/Berlin';
let savedZone: string | undefined;
beforeAll(() => {
  savedZone = process.env.TZ;
  process.env.TZ = ZONE;
});
afterAll(() => {
  if (savedZone === undefined) delete process.env.TZ;
  else process.env.TZ = savedZone;
});

const at = (iso: string) => Date.parse(iso);

describe('the local calendar day', () => {
  it.each([
    ['2026-03-28T22:59:59Z', '2026-03-28'], // 23:59:59 CET
    ['2026-03-28T23:00:00Z', '2026-03-29'], // midnight CET
    ['2026-03-29T21:59:59Z', '2026-03-29'], // 23:59:59 CEST, after the short night
    ['2026-03-29T22:00:00Z', '2026-03-30'],
    ['2026-10-24T22:00:00Z', '2026-10-25'], // midnight CEST
    ['2026-10-25T22:59:59Z', '2026-10-25'], // 23:59:59 CET, after the long night
    ['2026-10-25T23:00:00Z', '2026-10-26'],
  ])('%s is %s in Berlin', (iso, day) => {
    expect(new Intl.DateTimeFormat().resolvedOptions().timeZone).toBe(ZONE);
    expect(localDayKey(at(iso))).toBe(day);
  });

  it.each([
    ['2026-03-28T23:00:00Z', 23], // the day the clocks go forward
    ['2026-10-24T22:00:00Z', 25], // the day they go back
    ['2026-06-01T22:00:00Z', 24],
  ])('the day that begins at %s lasts %d hours', (iso, hours) => {
    expect(msUntilNextLocalMidnight(at(iso))).toBe(hours * 3_600_000);
  });

  it('counts only entries that started today, in their order, and keeps those it cannot place', () => {
    const entries = [
      { id: 'a', startTime: '2026-10-25T22:30:00Z' }, // 23:30 on the 25th, local
      { id: 'b', startTime: '2026-10-24T22:30:00Z' }, // 00:30 on the 25th, local (CEST)
      { id: 'c', startTime: '2026-10-24T21:59:00Z' }, // 23:59 on the 24th
      { id: 'd' },
      { id: 'e', startTime: 'not a time' },
      { id: 'f', startTime: '2026-10-25T23:00:00Z' }, // the 26th
    ];
    expect(entriesOfDay(entries, '2026-10-25').map((e) => e.id)).toEqual(['a', 'b', 'd', 'e']);
  });
});
