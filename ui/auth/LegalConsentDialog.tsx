import { useState } from 'preact/hooks';
import { ArrowUpRight } from 'lucide-preact';
import { useModalFocus } from '../dialogs/focus';
import { currentLegalVersion } from './legal';
import { PageLink } from './PageLink';
import { servicePages } from './settings';

export interface LegalConsentDialogProps {
  isOpen: boolean;
  /** "Not now". */
  onClose: () => void;
  /** Records the acceptance; a rejection is shown in the dialog, which then stays open. */
  onAccept: () => Promise<void>;
}

// The boxes keep their state while the page lives, also across "Not now".
const remembered = { terms: false, collection: false };

const CARDS: ReadonlyArray<[string, string]> = [
  ['Active Timer Only', 'Zero tracking occurs when the timer is paused or stopped.'],
  ['15-Day Auto-Purge', 'Screenshots are automatically deleted from cloud storage after 15 days.'],
  ['Privacy & Blur Mode', 'Client-side Gaussian blur available for confidential tasks.'],
  ['No Keylogging/Audio', 'No webcam, microphone, or keystroke character logging.'],
];

const LINKS: ReadonlyArray<[string, string]> = [
  ['How to use', servicePages.help],
  ['Developers', servicePages.developers],
  ['Terms', servicePages.terms],
  ['Privacy', servicePages.privacy],
];

export function LegalConsentDialog({ isOpen, onClose, onAccept }: LegalConsentDialogProps) {
  const [terms, setTermsState] = useState(remembered.terms);
  const [collection, setCollectionState] = useState(remembered.collection);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  // Escape answers "Not now", the dialog's own way of being put off.
  const cardRef = useModalFocus<HTMLDivElement>(isOpen, onClose);

  if (!isOpen) return null;

  const setTerms = (value: boolean) => {
    remembered.terms = value;
    setTermsState(value);
  };
  const setCollection = (value: boolean) => {
    remembered.collection = value;
    setCollectionState(value);
  };

  const accept = async () => {
    if (!terms || !collection || saving) return;
    setSaving(true);
    setError('');
    try {
      await onAccept();
    } catch (failure) {
      setError((failure instanceof Error && failure.message) || 'Could not save acceptance. Try again.');
    } finally {
      setSaving(false);
    }
  };

  return (
    <div
      class="fixed inset-0 z-50 flex items-center justify-center bg-black/80 p-3 backdrop-blur-sm"
      role="dialog"
      aria-modal="true"
      aria-labelledby="consent-title"
    >
      <div
        ref={cardRef}
        tabIndex={-1}
        class="max-h-full w-full max-w-sm overflow-y-auto rounded-2xl border border-slate-700 bg-slate-900 p-5 text-slate-100 shadow-2xl outline-none"
      >
        <span class="inline-block rounded-full border border-amber-500/40 bg-amber-500/10 px-2 py-0.5 text-[10px] font-bold uppercase tracking-wider text-amber-300">
          Required {'\u00b7'} EU / GDPR
        </span>
        <h2 id="consent-title" class="mt-2 text-base font-bold">
          Accept Terms &amp; Privacy Policy
        </h2>
        <p class="mt-1 text-xs text-slate-400">
          Version {currentLegalVersion}. Tracking cannot start until you agree.
        </p>

        <div class="mt-3 grid grid-cols-2 gap-2">
          {CARDS.map(([title, text]) => (
            <div key={title} class="rounded-lg border border-slate-800 bg-slate-950 p-2">
              <h3 class="text-[11px] font-bold text-slate-200">{title}</h3>
              <p class="mt-0.5 text-[10px] leading-snug text-slate-400">{text}</p>
            </div>
          ))}
        </div>

        <p class="mt-3 text-[10px] leading-snug text-slate-400">
          Your organization is the controller of workplace time and screenshot data. Pendula is the processor.
          When the timer is running, time, app/window titles, activity volume, and screenshots may be
          collected as described in the Privacy Policy.
        </p>

        <nav class="mt-3 flex flex-wrap gap-3 text-[11px] text-indigo-300">
          {LINKS.map(([label, url]) => (
            <PageLink key={label} url={url} class="inline-flex items-center gap-0.5 hover:underline">
              {label}
              <ArrowUpRight size={11} aria-hidden="true" />
            </PageLink>
          ))}
        </nav>

        <label class="mt-3 flex items-start gap-2 text-xs text-slate-300">
          <input
            type="checkbox"
            class="mt-0.5"
            data-autofocus
            checked={terms}
            onChange={(event) => setTerms((event.currentTarget as HTMLInputElement).checked)}
          />
          <span>
            I have read and agree to the <strong>Terms of Service</strong> and <strong>Privacy Policy</strong>{' '}
            (version {currentLegalVersion}).
          </span>
        </label>
        <label class="mt-2 flex items-start gap-2 text-xs text-slate-300">
          <input
            type="checkbox"
            class="mt-0.5"
            checked={collection}
            onChange={(event) => setCollection((event.currentTarget as HTMLInputElement).checked)}
          />
          <span>
            I understand that when the timer is running, my organization may collect time, app/window titles,
            activity volume, and screenshots.
          </span>
        </label>

        {error && (
          <p role="alert" class="mt-3 text-xs text-rose-400">
            {error}
          </p>
        )}

        <div class="mt-4 flex gap-2">
          <button
            type="button"
            class="flex-1 rounded-lg border border-slate-700 px-3 py-2 text-sm font-semibold text-slate-300 hover:bg-slate-800"
            onClick={onClose}
          >
            Not now
          </button>
          <button
            type="button"
            class="flex-1 rounded-lg bg-indigo-600 px-3 py-2 text-sm font-semibold text-white hover:bg-indigo-500 disabled:opacity-50"
            disabled={!terms || !collection || saving}
            onClick={() => void accept()}
          >
            {saving ? 'Saving\u2026' : 'Agree and continue'}
          </button>
        </div>
      </div>
    </div>
  );
}
