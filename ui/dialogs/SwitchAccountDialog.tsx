import { UserRoundCheck } from 'lucide-preact';
import { useModalFocus } from './focus';
import { dialogCard, dialogFocus, dialogOverlay, primaryButton } from './look';

export interface SwitchAccountDialogProps {
  isOpen: boolean;
  /** The e-mail address of the account the link would sign in; null when it is not known. */
  account: string | null;
  onSignIn: () => void;
  onKeep: () => void;
}

export function SwitchAccountDialog({ isOpen, account, onSignIn, onKeep }: SwitchAccountDialogProps) {
  // Escape and the first focus both mean keeping the account: a link nobody asked for must
  // take an explicit choice to change anything.
  const cardRef = useModalFocus<HTMLDivElement>(isOpen, onKeep);
  if (!isOpen) return null;
  return (
    <div class={dialogOverlay} data-testid="switch-account-overlay">
      <div
        ref={cardRef}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="switch-account-title"
        aria-describedby="switch-account-text"
        tabIndex={-1}
        class={`${dialogCard} max-w-[20rem]`}
      >
        <div class="flex flex-col items-center text-center">
          <span class="flex h-12 w-12 items-center justify-center rounded-2xl border border-indigo-500/30 bg-indigo-500/10">
            <UserRoundCheck size={24} class="text-indigo-300" aria-hidden="true" />
          </span>
          <h2 id="switch-account-title" class="mt-3 break-all text-base font-bold">
            {`Sign in as ${account ?? 'another account'}?`}
          </h2>
        </div>
        <p
          id="switch-account-text"
          class="mt-4 rounded-xl border border-slate-700/70 bg-slate-950/60 p-3 text-center text-xs leading-relaxed text-slate-300"
        >
          A sign-in link was opened that this window did not ask for. Signing in stops a running session and
          signs the current account out.
        </p>
        <div class="mt-4 grid grid-cols-2 gap-2">
          <button
            type="button"
            onClick={onSignIn}
            class={`inline-flex h-10 items-center justify-center rounded-xl border border-slate-700 bg-slate-800 text-xs font-bold text-slate-200 hover:bg-slate-700 ${dialogFocus}`}
          >
            Sign In
          </button>
          <button type="button" data-autofocus onClick={onKeep} class={primaryButton}>
            Keep Current Account
          </button>
        </div>
      </div>
    </div>
  );
}
