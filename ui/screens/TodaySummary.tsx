import { Clock, DollarSign } from 'lucide-preact';
import type { TodaySummaryProps } from '../app/viewModels';
import { DAILY_GOAL_HOURS, entryHours, trackedTotal } from './format';
import { card, secondaryText, thinScroll } from './theme';

const LISTED_ENTRIES = 4;

export function TodaySummary({ entries, currentElapsedSeconds }: TodaySummaryProps) {
  const total = trackedTotal(entries, currentElapsedSeconds);
  return (
    <section data-testid="today-summary" class={`${card} p-4`}>
      <div class="flex items-center justify-between gap-2">
        <span class="flex items-center gap-1.5 text-xs font-bold">
          <Clock size={14} class={secondaryText} aria-hidden="true" />
          Today's Tracked Time
        </span>
        <span class="font-mono text-xs">
          <span data-testid="total-hours" class="font-bold text-emerald-600 dark:text-emerald-400">
            {`${total.hoursText} hrs `}
          </span>
          <span class={secondaryText}>{`/ ${DAILY_GOAL_HOURS}h goal`}</span>
        </span>
      </div>

      <div
        class="mt-3 h-2 overflow-hidden rounded-full bg-slate-100 dark:bg-zinc-900"
        role="progressbar"
        aria-label="Daily goal"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={total.percent}
      >
        <div
          data-testid="progress-fill"
          class="h-full rounded-full bg-emerald-500 transition-[width]"
          style={{ width: `${total.percent}%` }}
        />
      </div>
      <div class={`mt-1.5 flex justify-between font-mono text-[10px] ${secondaryText}`}>
        <span data-testid="percent-completed">{`${total.percent}% completed`}</span>
        <span>{`Target: ${DAILY_GOAL_HOURS.toFixed(1)} hrs/day`}</span>
      </div>

      {entries.length > 0 && (
        <ul
          data-testid="entries"
          class={`mt-3 flex max-h-36 flex-col gap-1 overflow-y-auto border-t border-slate-200 pt-3 dark:border-zinc-800 ${thinScroll}`}
        >
          {entries.slice(0, LISTED_ENTRIES).map((entry, index) => (
            <li
              key={entry.id ?? index}
              class="flex items-center justify-between gap-2 rounded-xl bg-slate-50 px-3 py-1.5 dark:bg-zinc-900/60"
            >
              <span class="flex min-w-0 flex-col">
                <span class="truncate text-xs font-semibold">
                  {entry.notes || entry.project?.name || 'Work Session'}
                </span>
                <span class={`flex items-center gap-0.5 truncate text-[10px] ${secondaryText}`}>
                  {entry.project?.name || 'General Project'}
                  {entry.isBillable && (
                    <span class="ml-1 inline-flex items-center text-emerald-600 dark:text-emerald-400">
                      {'· '}
                      <DollarSign size={10} aria-hidden="true" />
                      {' Billable'}
                    </span>
                  )}
                </span>
              </span>
              <span class="shrink-0 font-mono text-xs font-bold">{`${entryHours(entry.durationSeconds)}h`}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
