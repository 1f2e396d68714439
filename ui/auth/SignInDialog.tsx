import { useState } from 'preact/hooks';
import { apiClient } from '../api/client';
import { NativeBridge } from '../bridge/native-bridge';
import { useModalFocus } from '../dialogs/focus';
import { PageLink } from './PageLink';
import type { SignInResult } from '../app/records';
import { passwordSignIn, storeSignInResult } from './session';
import { desktopLoginUrl, isGoogleSignInEnabled, servicePages } from './settings';

export interface SignInDialogProps {
  isOpen: boolean;
  onSuccess: (result: SignInResult) => void;
  /** Why the dialog opened by itself (an expired session); shown until the user acts. */
  notice?: string;
  /**
   * Given while a session runs (its sign-in expired): the dialog can be put aside with
   * "Not now", so the session's Stop is never out of reach.
   */
  onDismiss?: () => void;
  /**
   * The browser was opened for "Continue with Google": its callback link is expected now. A
   * link that arrives otherwise, while someone is signed in, is asked about first.
   */
  onBrowserSignInStarted?: () => void;
}

// The fields outlive the dialog (it unmounts while the callback screen fills the window).
// The password is forgotten once it has signed someone in.
const remembered = { email: '', password: '' };

export function SignInDialog({
  isOpen,
  onSuccess,
  notice = '',
  onDismiss,
  onBrowserSignInStarted,
}: SignInDialogProps) {
  const [email, setEmailState] = useState(remembered.email);
  const [password, setPasswordState] = useState(remembered.password);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  // Escape closes it only where "Not now" is offered: otherwise nobody can use the tracker
  // before signing in, so this dialog is only ever closed by a successful sign-in.
  const cardRef = useModalFocus<HTMLDivElement>(isOpen);

  if (!isOpen) return null;

  const setEmail = (value: string) => {
    remembered.email = value;
    setEmailState(value);
  };
  const setPassword = (value: string) => {
    remembered.password = value;
    setPasswordState(value);
  };

  const submit = async (event: Event) => {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    setMessage('');
    try {
      const result = await passwordSignIn(apiClient.getServerUrl(), email, password);
      storeSignInResult(result);
      setPassword('');
      onSuccess(result);
    } catch (error) {
      const text = error instanceof Error ? error.message : '';
      setMessage(text || 'Unable to connect to Pendula.');
    } finally {
      setBusy(false);
    }
  };

  const google = async () => {
    setMessage('');
    setBusy(true);
    try {
      await NativeBridge.openExternalUrl(desktopLoginUrl());
      onBrowserSignInStarted?.();
      setMessage('Finish Google sign-in in your browser. This app will open again automatically.');
    } finally {
      setBusy(false);
    }
  };

  return (
    <div
      class="fixed inset-0 z-50 flex items-center justify-center bg-black/70 p-4 backdrop-blur-sm"
      role="dialog"
      aria-modal="true"
      aria-labelledby="signin-title"
      onKeyDown={(event) => {
        if (onDismiss && event.key === 'Escape') onDismiss();
      }}
    >
      <div
        ref={cardRef}
        tabIndex={-1}
        class="w-full max-w-sm rounded-2xl border border-slate-800 bg-slate-900 p-6 text-slate-100 shadow-2xl outline-none"
      >
        <div class="mb-5 flex flex-col items-center text-center">
          <img src="/logo.png" alt="Pendula" class="mb-3 h-12 w-12 rounded-xl" />
          <h2 id="signin-title" class="text-lg font-bold">
            Pendula Desktop
          </h2>
          <p class="mt-1 text-xs text-slate-400">
            This is the timer. There is no phone app {'\u2014'} start tracking here.
          </p>
        </div>

        {(message || notice) && (
          <div
            role="alert"
            class="mb-4 rounded-lg border border-amber-500/30 bg-amber-500/10 px-3 py-2 text-xs text-amber-200"
          >
            {message || notice}
          </div>
        )}

        {isGoogleSignInEnabled() && (
          <button
            type="button"
            class="mb-4 w-full rounded-lg border border-slate-700 bg-white px-4 py-2.5 text-sm font-semibold text-slate-900 hover:bg-slate-100 disabled:opacity-50"
            disabled={busy}
            onClick={() => void google()}
          >
            Continue with Google
          </button>
        )}

        <form class="space-y-3" onSubmit={(event) => void submit(event)}>
          <label class="block text-xs font-semibold text-slate-300">
            Email Address
            <input
              type="email"
              name="email"
              data-autofocus
              required
              autocomplete="username"
              placeholder="you@company.com"
              class="mt-1 block w-full rounded-lg border border-slate-700 bg-slate-950 px-3 py-2 text-sm text-slate-100 placeholder:text-slate-600 focus:border-indigo-500 focus:outline-none"
              value={email}
              onInput={(event) => setEmail((event.currentTarget as HTMLInputElement).value)}
            />
          </label>
          <label class="block text-xs font-semibold text-slate-300">
            Password
            <input
              type="password"
              name="password"
              required
              autocomplete="current-password"
              placeholder={'\u2022'.repeat(8)}
              class="mt-1 block w-full rounded-lg border border-slate-700 bg-slate-950 px-3 py-2 text-sm text-slate-100 placeholder:text-slate-600 focus:border-indigo-500 focus:outline-none"
              value={password}
              onInput={(event) => setPassword((event.currentTarget as HTMLInputElement).value)}
            />
          </label>
          <button
            type="submit"
            class="w-full rounded-lg bg-indigo-600 px-4 py-2.5 text-sm font-semibold text-white hover:bg-indigo-500 disabled:opacity-60"
            disabled={busy}
          >
            {busy ? 'Connecting...' : 'Sign In as Owner'}
          </button>
        </form>

        {onDismiss && (
          <button
            type="button"
            class="mt-3 w-full rounded-lg border border-slate-700 px-4 py-2 text-xs font-semibold text-slate-300 hover:bg-slate-800"
            onClick={onDismiss}
          >
            Not now
          </button>
        )}

        <nav class="mt-5 flex justify-center gap-4 text-[11px] text-slate-400">
          <PageLink url={servicePages.help}>How to use</PageLink>
          <PageLink url={servicePages.developers}>Developers</PageLink>
          <PageLink url={servicePages.privacy}>Privacy</PageLink>
          <PageLink url={servicePages.terms}>Terms</PageLink>
        </nav>
      </div>
    </div>
  );
}
