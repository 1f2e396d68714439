import { Camera, Eye, EyeOff, Monitor } from 'lucide-preact';
import type { ActivityPanelProps } from '../app/viewModels';
import { briefMotion, briefMotionStyle, card, focusRing, secondaryText } from './theme';

export function ActivityPanel({
  screenshotUrl,
  isBlurred,
  activeWindow,
  onToggleBlur,
  onManualCapture,
}: ActivityPanelProps) {
  return (
    <section data-testid="activity-panel" class={`${card} p-4`}>
      <div class="flex items-center justify-between gap-2">
        <span class="flex items-center gap-1.5 text-xs font-bold">
          <Monitor size={14} class={secondaryText} aria-hidden="true" />
          Active Application
        </span>
        <button
          type="button"
          title="Capture instant screen snapshot"
          onClick={onManualCapture}
          class={`inline-flex items-center gap-1 rounded-lg border border-slate-200 px-2 py-1 text-[10px] font-bold hover:bg-slate-100 dark:border-zinc-800 dark:hover:bg-zinc-900 ${focusRing}`}
        >
          <Camera size={12} aria-hidden="true" />
          Snapshot
        </button>
      </div>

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
          data-testid="preview"
          class="relative mt-3 aspect-video overflow-hidden rounded-xl border border-slate-200 bg-slate-100 dark:border-zinc-800 dark:bg-black"
        >
          <img
            src={screenshotUrl}
            alt="Screen capture preview"
            class={`h-full w-full object-cover transition-[filter,transform] ${isBlurred ? 'scale-105 blur-md' : ''}`}
          />
          <button
            type="button"
            onClick={onToggleBlur}
            aria-pressed={isBlurred}
            class={`absolute bottom-2 right-2 inline-flex items-center gap-1 rounded-lg bg-black/75 px-2 py-1 text-[10px] font-bold text-white backdrop-blur ${focusRing}`}
          >
            {isBlurred ? (
              <>
                <EyeOff size={12} class="text-amber-400" aria-hidden="true" />
                Blur: On
              </>
            ) : (
              <>
                <Eye size={12} aria-hidden="true" />
                Blur: Off
              </>
            )}
          </button>
        </div>
      )}
    </section>
  );
}
