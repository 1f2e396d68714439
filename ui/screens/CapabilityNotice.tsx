import { useState } from 'preact/hooks';

/**
 * What this desktop session keeps the tracker from measuring, in one line above the session:
 * the figures sent for it are not the whole story, and the user should know before they start.
 * It does not block anything and can be put away for this run.
 */
export function CapabilityNotice({ text }: { text: string }) {
  const [dismissed, setDismissed] = useState(false);
  if (!text || dismissed) return null;
  return (
    <div
      role="status"
      data-testid="capability-notice"
      class="flex items-start gap-2 rounded-xl border border-amber-500/30 bg-amber-500/10 px-3 py-2 text-[11px] text-amber-700 dark:text-amber-200"
    >
      <span class="min-w-0 flex-1">{text}</span>
      <button
        type="button"
        aria-label="Dismiss"
        class="shrink-0 rounded px-1 font-bold hover:bg-amber-500/20"
        onClick={() => setDismissed(true)}
      >
        ×
      </button>
    </div>
  );
}
