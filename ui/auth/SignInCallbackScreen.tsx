import { useEffect, useRef, useState } from 'preact/hooks';
import { apiClient, type LegalRequest } from '../api/client';
import type { SignInResult } from '../app/records';
import { parseSignInCallback } from './callback';
import { currentLegalVersion } from './legal';
import { PageLink } from './PageLink';
import { storeSignInResult } from './session';
import { servicePages } from './settings';

export interface SignInCallbackScreenProps {
  /** The callback link; without one the page's own address is read. */
  callbackUrl?: string;
  onSuccess: (result: SignInResult) => void;
}

/** The backend client calls this screen makes; replaceable in tests. */
export interface CallbackServices {
  completeOAuth(accessToken: string, acceptedTerms?: boolean): Promise<SignInResult | LegalRequest>;
  finish(result: SignInResult): void;
  pageAddress(): string;
  backToSignIn(): void;
}

const defaultServices: CallbackServices = {
  completeOAuth: (token, accepted) =>
    apiClient.completeOAuth(token, accepted) as Promise<SignInResult | LegalRequest>,
  finish(result) {
    storeSignInResult(result);
    // Leave the callback address so that a reload does not spend the link again.
    window.history.replaceState(null, '', '/');
  },
  pageAddress: () => window.location.href,
  backToSignIn() {
    window.history.replaceState(null, '', '/');
    window.location.reload();
  },
};

const INITIAL_STATUS = 'Finishing Google sign-in\u2026';

function isLegalRequest(answer: unknown): answer is LegalRequest {
  return (
    answer !== null && typeof answer === 'object' && (answer as { needsTerms?: unknown }).needsTerms === true
  );
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : '';
}

export function SignInCallbackScreen({
  callbackUrl,
  onSuccess,
  services = defaultServices,
}: SignInCallbackScreenProps & { services?: CallbackServices }) {
  const [status, setStatus] = useState(INITIAL_STATUS);
  const [error, setError] = useState('');
  const [showLegal, setShowLegal] = useState(false);
  const [agreed, setAgreed] = useState(false);
  const [creating, setCreating] = useState(false);

  // Every run gets a number; only the newest run of a screen that is still shown may act.
  const run = useRef(0);
  const alive = useRef(true);
  const token = useRef<string | null>(null);
  const latestOnSuccess = useRef(onSuccess);
  latestOnSuccess.current = onSuccess;
  const latestServices = useRef(services);
  latestServices.current = services;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      token.current = null; // the token lives only as long as the screen
    };
  }, []);

  const finish = (result: SignInResult) => {
    latestServices.current.finish(result);
    latestOnSuccess.current(result);
  };

  useEffect(() => {
    const mine = ++run.current;
    const current = () => alive.current && run.current === mine;
    setStatus(INITIAL_STATUS);
    setError('');
    setShowLegal(false);
    setCreating(false);
    token.current = null;

    void (async () => {
      try {
        const parsed = parseSignInCallback(callbackUrl ?? latestServices.current.pageAddress());
        if (parsed.error) throw new Error(parsed.error);
        if (!parsed.accessToken) throw new Error('Google did not return a session. Try again from the app.');
        token.current = parsed.accessToken;
        const answer = await latestServices.current.completeOAuth(parsed.accessToken);
        if (!current()) return;
        if (isLegalRequest(answer)) {
          setShowLegal(true);
          setStatus('Accept the Terms to finish creating your workspace.');
          return;
        }
        finish(answer);
      } catch (failure) {
        if (!current()) return;
        setError(messageOf(failure) || 'Google sign-in failed.');
      }
    })();
  }, [callbackUrl]);

  const createWorkspace = async () => {
    const accessToken = token.current;
    if (!agreed || !accessToken || creating) return;
    const mine = run.current;
    const current = () => alive.current && run.current === mine;
    setCreating(true);
    setError('');
    try {
      const answer = await latestServices.current.completeOAuth(accessToken, true);
      if (!current()) return;
      if (isLegalRequest(answer)) {
        setError('Please accept the Terms of Service and Privacy Policy.');
        return;
      }
      finish(answer);
    } catch (failure) {
      if (!current()) return;
      setError(messageOf(failure) || 'Could not finish Google sign-in.');
    } finally {
      if (current()) setCreating(false);
    }
  };

  return (
    <main class="flex h-full flex-col items-center justify-center gap-4 bg-black p-6 text-center text-slate-100">
      <h1 class="text-2xl font-extrabold tracking-tight">Pendula</h1>
      {!error && (
        <p class="text-sm text-slate-400" role="status">
          {status}
        </p>
      )}
      {error && (
        <div class="flex flex-col items-center gap-3">
          <p role="alert" class="text-sm text-rose-400">
            {error}
          </p>
          <button
            type="button"
            class="rounded-lg border border-slate-700 px-4 py-2 text-sm font-semibold hover:bg-slate-900"
            onClick={() => latestServices.current.backToSignIn()}
          >
            Back to sign in
          </button>
        </div>
      )}
      {showLegal && (
        <div class="flex w-full max-w-xs flex-col items-stretch gap-3 rounded-xl border border-slate-800 bg-slate-950 p-4 text-left">
          <label class="flex items-start gap-2 text-xs text-slate-300">
            <input
              type="checkbox"
              class="mt-0.5"
              checked={agreed}
              onChange={(event) => setAgreed((event.currentTarget as HTMLInputElement).checked)}
            />
            <span>
              I agree to the{' '}
              <PageLink url={servicePages.terms} class="text-indigo-300 underline">
                Terms
              </PageLink>{' '}
              and{' '}
              <PageLink url={servicePages.privacy} class="text-indigo-300 underline">
                Privacy Policy
              </PageLink>{' '}
              (v{currentLegalVersion}).
            </span>
          </label>
          <button
            type="button"
            class="rounded-lg bg-indigo-600 px-4 py-2 text-sm font-semibold text-white hover:bg-indigo-500 disabled:opacity-50"
            disabled={!agreed || creating}
            onClick={() => void createWorkspace()}
          >
            Create workspace
          </button>
        </div>
      )}
    </main>
  );
}
