import { Fragment } from 'preact';
import { Activity, DollarSign, FileText, Play, Square } from 'lucide-preact';
import type { ActivityMetrics } from '../app/records';
import type { LiveValue, TimerCardProps } from '../app/viewModels';
import { formatElapsed } from './format';
import { briefMotion, briefMotionStyle, focusRing, pillText, secondaryText, smallCaps } from './theme';
import { Tip } from './Tip';
import { useLive } from './live';

/**
 * A text that follows a live value, drawn on its own and only when the text itself changes.
 * Each new text is a new text node (the key), not an edit of the old one: WebKitGTK answers an
 * edit of a shown text node by running its display timer for about 24 frames, and with the
 * clock's digits that was every second of a session, while a replaced node costs one frame.
 */
function LiveText<T>({ source, show }: { source: LiveValue<T>; show: (value: T) => string }) {
  const text = useLive(source, show);
  return <Fragment key={text}>{text}</Fragment>;
}

const activeShare = (m: ActivityMetrics) => `${m.activity_score ?? 0}% Active`;
const inputsLogged = (m: ActivityMetrics) =>
  `${(m.mouse_events_count ?? 0) + (m.keyboard_events_count ?? 0)} inputs logged`;

export function TimerCard({
  isTracking,
  elapsedSeconds,
  clock,
  liveMetrics,
  metrics,
  notes,
  isBillable,
  disabled = false,
  onToggleTimer,
  onNotesChange,
  onBillableChange,
}: TimerCardProps) {
  // Says what a press does now; the tooltip follows it while the pointer rests on the button.
  const toggleLabel = isTracking ? 'Stop tracking' : 'Start tracking';
  return (
    <section
      data-testid="timer-card"
      class={`rounded-2xl border p-4 transition-all ${
        isTracking
          ? 'border-emerald-500/40 bg-white shadow-lg shadow-emerald-500/10 dark:border-emerald-500/30 dark:bg-zinc-950 dark:shadow-emerald-500/5'
          : 'border-slate-200 bg-white/70 shadow-sm dark:border-zinc-800 dark:bg-zinc-950/60 dark:shadow-none'
      }`}
    >
      <div class="flex h-6 items-center justify-between">
        <div class="flex items-center gap-2">
          <span class="relative flex h-2.5 w-2.5" aria-hidden="true">
            {isTracking && (
              <span
                class={`absolute inline-flex h-full w-full animate-ping rounded-full bg-emerald-400 opacity-75 ${briefMotion}`}
                style={briefMotionStyle}
              />
            )}
            <span
              data-testid="status-light"
              class={`relative inline-flex h-2.5 w-2.5 rounded-full ${
                isTracking ? 'bg-emerald-500' : 'bg-slate-300 dark:bg-zinc-600'
              }`}
            />
          </span>
          <span
            class={`${smallCaps} ${isTracking ? 'text-emerald-600 dark:text-emerald-400' : secondaryText}`}
          >
            {isTracking ? 'Active Work Session' : 'Ready to Track'}
          </span>
        </div>
        {isTracking && (
          <span class="inline-flex h-5 items-center gap-1 rounded-full border border-emerald-500/30 bg-emerald-500/10 px-2 font-mono text-[10px] font-bold text-emerald-600 dark:text-emerald-400">
            <Activity size={11} aria-hidden="true" />
            <span class={pillText}>
              {liveMetrics ? <LiveText source={liveMetrics} show={activeShare} /> : activeShare(metrics)}
            </span>
          </span>
        )}
      </div>

      <div class="mt-3 flex items-center justify-between gap-3">
        <span
          data-testid="elapsed"
          class="min-w-0 cursor-text select-all truncate font-mono text-[2.5rem] font-extrabold leading-none tracking-tight tabular-nums"
        >
          {clock ? <LiveText source={clock} show={formatElapsed} /> : formatElapsed(elapsedSeconds)}
        </span>
        <Tip text={toggleLabel}>
          <button
            type="button"
            data-testid="timer-toggle"
            aria-label={toggleLabel}
            aria-pressed={isTracking}
            // aria-disabled rather than disabled: a disabled button drops keyboard focus, and the
            // same key must be able to stop the session once the start has gone through.
            aria-disabled={disabled}
            onClick={() => {
              if (!disabled) onToggleTimer();
            }}
            class={`flex h-14 w-14 shrink-0 items-center justify-center rounded-2xl shadow-md transition-transform ${focusRing} ${
              disabled ? 'cursor-not-allowed opacity-60' : 'active:scale-95'
            } ${
              isTracking
                ? 'bg-rose-500 text-white shadow-rose-500/30 hover:bg-rose-600'
                : 'bg-black text-white hover:bg-zinc-800 dark:bg-white dark:text-black dark:hover:bg-zinc-200'
            }`}
          >
            {isTracking ? (
              <Square size={20} fill="currentColor" aria-hidden="true" />
            ) : (
              <Play size={22} fill="currentColor" class="ml-0.5" aria-hidden="true" />
            )}
          </button>
        </Tip>
      </div>

      <div class="mt-4 border-t border-slate-200 pt-3 dark:border-zinc-800">
        <label class="flex items-center gap-2 rounded-xl border border-slate-200 bg-slate-50 px-3 focus-within:border-indigo-500 dark:border-zinc-800 dark:bg-black">
          <FileText size={14} class={`shrink-0 ${secondaryText}`} aria-hidden="true" />
          <input
            type="text"
            aria-label="Notes"
            value={notes}
            placeholder="What deliverable are you working on?"
            onInput={(event) => onNotesChange((event.currentTarget as HTMLInputElement).value)}
            class="h-9 min-w-0 flex-1 bg-transparent text-xs outline-none placeholder:text-slate-400 dark:placeholder:text-zinc-600"
          />
        </label>
      </div>

      <div class="mt-3 flex items-center justify-between">
        <button
          type="button"
          aria-pressed={isBillable}
          onClick={() => onBillableChange(!isBillable)}
          class={`inline-flex items-center gap-1 rounded-lg px-1.5 py-1 text-xs font-semibold ${focusRing} ${
            isBillable ? 'text-emerald-600 dark:text-emerald-400' : secondaryText
          }`}
        >
          <DollarSign size={13} aria-hidden="true" />
          {isBillable ? 'Billable Work' : 'Non-Billable'}
        </button>
        <span data-testid="inputs-logged" class={`font-mono text-[10px] ${secondaryText}`}>
          {liveMetrics ? <LiveText source={liveMetrics} show={inputsLogged} /> : inputsLogged(metrics)}
        </span>
      </div>
    </section>
  );
}
