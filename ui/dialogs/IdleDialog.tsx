import { CircleAlert, Check, Trash2 } from 'lucide-preact';
import type { IdleDialogProps } from '../app/viewModels';
import { useModalFocus } from './focus';
import { dialogCard, dialogOverlay, primaryButton } from './look';

export function IdleDialog({ isOpen, idleMinutes, onKeepTime, onDiscardTime }: IdleDialogProps) {
  // No Escape: the away time is kept or discarded only by an explicit answer.
  const cardRef = useModalFocus<HTMLDivElement>(isOpen);
  if (!isOpen) return null;
  return (
    <div class={dialogOverlay} data-testid="idle-overlay">
      <div
        ref={cardRef}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="idle-title"
        aria-describedby="idle-text"
        tabIndex={-1}
        class={`${dialogCard} max-w-[20rem]`}
      >
        <div class="flex flex-col items-center text-center">
          <span class="flex h-12 w-12 items-center justify-center rounded-2xl border border-amber-500/30 bg-amber-500/10">
            <CircleAlert size={24} class="text-amber-400" aria-hidden="true" />
          </span>
          <h2 id="idle-title" class="mt-3 text-base font-bold">
            Idle Time Detected
          </h2>
          <p id="idle-text" class="mt-1 text-xs text-slate-400">
            {'You have been away for '}
            <span class="font-bold text-amber-400">{`${idleMinutes} minutes`}</span>.
          </p>
        </div>
        <p class="mt-4 rounded-xl border border-slate-700/70 bg-slate-950/60 p-3 text-center text-xs leading-relaxed text-slate-300">
          Would you like to keep this time on your active task or discard the idle period?
        </p>
        <div class="mt-4 grid grid-cols-2 gap-2">
          <button
            type="button"
            onClick={onDiscardTime}
            class="inline-flex h-10 items-center justify-center gap-1.5 rounded-xl border border-slate-700 bg-slate-800 text-xs font-bold text-rose-400 outline-none hover:bg-slate-700 focus-visible:ring-2 focus-visible:ring-indigo-400"
          >
            <Trash2 size={14} aria-hidden="true" />
            Discard
          </button>
          <button type="button" data-autofocus onClick={onKeepTime} class={primaryButton}>
            <Check size={14} aria-hidden="true" />
            Keep Time
          </button>
        </div>
      </div>
    </div>
  );
}
