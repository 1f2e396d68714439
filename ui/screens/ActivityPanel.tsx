import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Camera, Eye, EyeOff, Monitor } from 'lucide-preact';
import type { ActivityPanelProps, CaptureOutcome } from '../app/viewModels';
import { briefMotion, briefMotionStyle, card, focusRing, pillText, secondaryText } from './theme';
import { Tip } from './Tip';
import { useFittedImage } from './fitted-preview';

/** How long the word on a snapshot stays beside its button. */
export const SNAPSHOT_NOTICE_MS = 4000;

/** What the window says about one press of "Snapshot". */
export function snapshotNotice(outcome: CaptureOutcome): { text: string; failed: boolean } {
  switch (outcome.kind) {
    case 'recorded':
    case 'previewed':
      return { text: 'Snapshot captured', failed: false };
    case 'dropped':
      return { text: 'No snapshot kept: the session had ended', failed: false };
    case 'skipped':
      return { text: 'No snapshot taken: this project takes none', failed: false };
    case 'failed':
      return { text: `Snapshot failed: ${outcome.reason}`, failed: true };
  }
}

export function ActivityPanel({
  screenshotUrl,
  isBlurred,
  activeWindow,
  onToggleBlur,
  onManualCapture,
  makePreview,
}: ActivityPanelProps) {
  const previewBox = useRef<HTMLDivElement>(null);
  const preview = useFittedImage(screenshotUrl, previewBox, makePreview);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<{ text: string; failed: boolean } | null>(null);
  const alive = useRef(true);
  // A ref, not the state: a second click can land before the first one's render.
  const running = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // A layout effect: its clean-up is in place from the first render, even if the panel goes
  // before the next frame.
  useLayoutEffect(
    () => () => {
      alive.current = false;
      clearTimeout(timer.current);
    },
    [],
  );

  const capture = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    clearTimeout(timer.current);
    setNotice(null);
    let said: { text: string; failed: boolean };
    try {
      said = snapshotNotice(await onManualCapture());
    } catch (error) {
      said = {
        text: `Snapshot failed: ${error instanceof Error ? error.message : String(error)}`,
        failed: true,
      };
    }
    running.current = false;
    // The panel may be gone by now (signed out while the capture ran).
    if (!alive.current) return;
    setBusy(false);
    setNotice(said);
    timer.current = setTimeout(() => setNotice(null), SNAPSHOT_NOTICE_MS);
  };

  return (
    <section data-testid="activity-panel" class={`${card} p-4`}>
      <div class="flex items-center justify-between gap-2">
        <span class="flex items-center gap-1.5 text-xs font-bold">
          <Monitor size={14} class={secondaryText} aria-hidden="true" />
          Active Application
        </span>
        <Tip text="Capture instant screen snapshot">
          <button
            type="button"
            onClick={() => void capture()}
            disabled={busy}
            aria-busy={busy}
            class={`inline-flex h-6 items-center gap-1 rounded-lg border border-slate-200 px-2 text-[10px] font-bold hover:bg-slate-100 disabled:cursor-progress disabled:opacity-60 dark:border-zinc-800 dark:hover:bg-zinc-900 ${focusRing}`}
          >
            <Camera size={12} class={busy ? 'animate-pulse' : ''} aria-hidden="true" />
            <span class={pillText}>Snapshot</span>
          </button>
        </Tip>
      </div>
      {/* The status region stays in the page: screen readers announce what lands in a polite
          region that was already there. An alert is announced as it appears, and an empty one
          would stand beside the page's other alerts. */}
      <p
        data-testid="snapshot-notice"
        role="status"
        class={`text-right text-[10px] font-semibold text-emerald-600 dark:text-emerald-400 ${notice && !notice.failed ? 'mt-1.5' : ''}`}
      >
        {notice && !notice.failed ? notice.text : null}
      </p>
      {notice?.failed && (
        <p
          data-testid="snapshot-error"
          role="alert"
          class="mt-1.5 text-right text-[10px] font-semibold text-rose-600 dark:text-rose-400"
        >
          {notice.text}
        </p>
      )}

      <div class="mt-3 flex items-center justify-between gap-2 rounded-xl bg-slate-50 px-2.5 py-2 dark:bg-zinc-900/60">
        <span class="flex min-w-0 items-center gap-1.5">
          <span
            class={`h-2 w-2 shrink-0 animate-pulse rounded-full bg-emerald-500 ${briefMotion}`}
            style={briefMotionStyle}
            aria-hidden="true"
          />
          <span
            data-testid="active-app"
            class={`truncate text-xs ${activeWindow?.app_name ? 'font-semibold' : `font-medium ${secondaryText}`}`}
          >
            {activeWindow?.app_name || 'Detecting Active Window...'}
          </span>
        </span>
        <span
          data-testid="active-title"
          class={`max-w-[130px] shrink-0 truncate font-mono text-[10px] ${secondaryText}`}
        >
          {activeWindow?.title || 'Desktop Session'}
        </span>
      </div>

      {screenshotUrl && (
        <div
          ref={previewBox}
          data-testid="preview"
          class="relative mt-3 aspect-video overflow-hidden rounded-xl border border-slate-200 bg-slate-100 dark:border-zinc-800 dark:bg-black"
        >
          {preview && (
            <img
              src={preview}
              alt="Screen capture preview"
              class={`h-full w-full object-cover transition-[filter,transform] ${isBlurred ? 'scale-105 blur-md' : ''}`}
            />
          )}
          <button
            type="button"
            onClick={onToggleBlur}
            aria-pressed={isBlurred}
            class={`absolute bottom-2 right-2 inline-flex h-6 items-center gap-1 rounded-lg bg-black/75 px-2 text-[10px] font-bold text-white backdrop-blur ${focusRing}`}
          >
            {isBlurred ? (
              <>
                <EyeOff size={12} class="text-amber-400" aria-hidden="true" />
                <span class={pillText}>Blur: On</span>
              </>
            ) : (
              <>
                <Eye size={12} aria-hidden="true" />
                <span class={pillText}>Blur: Off</span>
              </>
            )}
          </button>
        </div>
      )}
    </section>
  );
}
