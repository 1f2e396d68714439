import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { LegalConsentDialog } from './LegalConsentDialog';
import { SignInDialog } from './SignInDialog';
import { desktopLoginUrl } from './settings';
import { SignInCallbackScreen, type CallbackServices } from './SignInCallbackScreen';
import type { SignInResult } from '../app/records';
import type { LegalRequest } from '../api/client';

afterEach(cleanup);

const result = (token: string): SignInResult => ({
  token,
  user: { fullName: token },
  activeOrganization: { id: 'o' },
});

/** completeOAuth answers that the test resolves by hand, in any order. */
function manualServices() {
  const pending: Array<{
    token: string;
    accepted: boolean | undefined;
    resolve: (v: unknown) => void;
    reject: (e: Error) => void;
    /** The answer itself; the screen awaited it first, so a later await resumes after the screen's. */
    settled: Promise<unknown>;
  }> = [];
  const finished: string[] = [];
  const services: CallbackServices = {
    completeOAuth: (token, accepted) => {
      let resolve: (v: unknown) => void = () => {};
      let reject: (e: Error) => void = () => {};
      const answer = new Promise<SignInResult | LegalRequest>((yes, no) => {
        resolve = yes as (v: unknown) => void;
        reject = no;
      });
      pending.push({ token, accepted, resolve, reject, settled: answer });
      return answer;
    },
    finish: (r) => finished.push(r.token),
    pageAddress: () => 'http://127.0.0.1/auth/callback#access_token=from-page',
    backToSignIn: vi.fn(),
  };
  return { services, pending, finished };
}

describe('SignInCallbackScreen', () => {
  it('newer links supersede runs still waiting for the backend, whether those answer or fail later', async () => {
    const { services, pending, finished } = manualServices();
    const onSuccess = vi.fn();
    const view = render(
      <SignInCallbackScreen
        callbackUrl="pendula://auth/callback#access_token=fails-late"
        onSuccess={onSuccess}
        services={services}
      />,
    );
    expect(screen.getByText('Finishing Google sign-in\u2026')).toBeTruthy();
    await waitFor(() => expect(pending).toHaveLength(1));
    for (const [count, token] of [
      [2, 'answers-late'],
      [3, 'newest'],
    ] as const) {
      view.rerender(
        <SignInCallbackScreen
          callbackUrl={`pendula://auth/callback#access_token=${token}`}
          onSuccess={onSuccess}
          services={services}
        />,
      );
      await waitFor(() => expect(pending).toHaveLength(count));
    }
    const [failsLate, answersLate, newest] = pending;
    expect([failsLate?.token, answersLate?.token, newest?.token]).toEqual([
      'fails-late',
      'answers-late',
      'newest',
    ]);

    newest?.resolve(result('newest'));
    await waitFor(() => expect(onSuccess).toHaveBeenCalledTimes(1));

    // The superseded runs settle last; act() returns once the screen has handled both answers
    // and drawn whatever they changed.
    await act(async () => {
      answersLate?.resolve(result('answers-late'));
      failsLate?.reject(new Error('stale failure'));
      await Promise.allSettled([answersLate?.settled, failsLate?.settled]);
    });
    expect(onSuccess.mock.calls.map((c) => (c[0] as SignInResult).token)).toEqual(['newest']);
    expect(finished).toEqual(['newest']);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('Finishing Google sign-in\u2026');
  });

  it('asks for the terms, refuses to finish on a second legal request, then finishes', async () => {
    const { services, pending, finished } = manualServices();
    const onSuccess = vi.fn();
    render(<SignInCallbackScreen onSuccess={onSuccess} services={services} />);
    await waitFor(() => expect(pending).toHaveLength(1));
    expect(pending[0]).toMatchObject({ token: 'from-page', accepted: undefined });
    pending[0]?.resolve({ needsTerms: true, email: 'a@b.c', fullName: 'A' });
    await screen.findByText('Accept the Terms to finish creating your workspace.');
    expect(screen.getByText(/I agree to the/).textContent).toBe(
      'I agree to the Terms and Privacy Policy (v2026.8).',
    );
    const create = screen.getByRole('button', { name: 'Create workspace' }) as HTMLButtonElement;
    expect(create.disabled).toBe(true);

    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.click(create);
    await waitFor(() => expect(pending).toHaveLength(2));
    expect(pending[1]).toMatchObject({ token: 'from-page', accepted: true });
    pending[1]?.resolve({ needsTerms: true, email: 'a@b.c', fullName: 'A' });
    await screen.findByText('Please accept the Terms of Service and Privacy Policy.');
    expect(screen.getByRole('button', { name: 'Create workspace' })).toBeTruthy(); // legal section stays

    fireEvent.click(screen.getByRole('button', { name: 'Create workspace' }));
    await waitFor(() => expect(pending).toHaveLength(3));
    pending[2]?.resolve(result('from-page'));
    await waitFor(() => expect(onSuccess).toHaveBeenCalledTimes(1));
    expect(finished).toEqual(['from-page']);
  });

  it.each([
    ['pendula://auth/callback#error=denied&error_description=You+said+no', undefined, 'You said no'],
    ['pendula://auth/callback', undefined, 'Google did not return a session. Try again from the app.'],
    ['::not a url::', undefined, 'Invalid sign-in link.'],
    ['pendula://auth/callback#access_token=t', new Error('Token expired'), 'Token expired'],
    ['pendula://auth/callback#access_token=t', new Error(''), 'Google sign-in failed.'],
  ])('%s shows its error and the way back', async (link, failure, text) => {
    const { services, pending } = manualServices();
    render(<SignInCallbackScreen callbackUrl={link} onSuccess={vi.fn()} services={services} />);
    if (failure) {
      await waitFor(() => expect(pending).toHaveLength(1));
      pending[0]?.reject(failure);
    }
    await screen.findByText(text);
    expect(screen.queryByText('Finishing Google sign-in\u2026')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Back to sign in' }));
    expect(services.backToSignIn).toHaveBeenCalledTimes(1);
  });
});

describe('LegalConsentDialog', () => {
  it('needs both boxes, shows a failure with the boxes still ticked, and keeps them across "Not now"', async () => {
    const onClose = vi.fn();
    let fail: Error | null = new Error('Backend said no');
    const onAccept = vi.fn(async () => {
      if (fail) throw fail;
    });
    const view = render(<LegalConsentDialog isOpen onClose={onClose} onAccept={onAccept} />);
    expect(screen.getByText('Required \u00b7 EU / GDPR')).toBeTruthy();
    const agree = () =>
      screen.getByRole('button', { name: /Agree and continue|Saving/ }) as HTMLButtonElement;
    const boxes = () => screen.getAllByRole('checkbox') as HTMLInputElement[];
    expect(agree().disabled).toBe(true);
    fireEvent.click(boxes()[0] as HTMLInputElement);
    expect(agree().disabled).toBe(true);
    fireEvent.click(boxes()[1] as HTMLInputElement);
    expect(agree().disabled).toBe(false);

    fireEvent.click(agree());
    await screen.findByText('Backend said no');
    expect(boxes().map((b) => b.checked)).toEqual([true, true]);

    fail = new Error('');
    fireEvent.click(agree());
    await screen.findByText('Could not save acceptance. Try again.');

    fireEvent.click(screen.getByRole('button', { name: 'Not now' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    view.rerender(<LegalConsentDialog isOpen={false} onClose={onClose} onAccept={onAccept} />);
    expect(screen.queryByRole('dialog')).toBeNull();
    cleanup();
    render(<LegalConsentDialog isOpen onClose={onClose} onAccept={onAccept} />);
    expect(boxes().map((b) => b.checked)).toEqual([true, true]);

    fail = null;
    fireEvent.click(agree());
    await waitFor(() => expect(onAccept).toHaveBeenCalledTimes(3));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows the texts in their order', () => {
    render(<LegalConsentDialog isOpen onClose={vi.fn()} onAccept={vi.fn(async () => undefined)} />);
    const text = screen.getByRole('dialog').textContent ?? '';
    const order = [
      'Accept Terms & Privacy Policy',
      'Version 2026.8. Tracking cannot start until you agree.',
      'Active Timer Only',
      'Zero tracking occurs when the timer is paused or stopped.',
      '15-Day Auto-Purge',
      'Privacy & Blur Mode',
      'No Keylogging/Audio',
      'No webcam, microphone, or keystroke character logging.',
      'Your organization is the controller of workplace time and screenshot data. Pendula is the processor. When the timer is running, time, app/window titles, activity volume, and screenshots may be collected as described in the Privacy Policy.',
      'How to use',
      'Developers',
      'Terms',
      'Privacy',
      'I have read and agree to the Terms of Service and Privacy Policy (version 2026.8).',
      'I understand that when the timer is running, my organization may collect time, app/window titles, activity volume, and screenshots.',
      'Not now',
      'Agree and continue',
    ];
    let at = 0;
    for (const piece of order) {
      const found = text.indexOf(piece, at);
      expect(found, piece).toBeGreaterThanOrEqual(0);
      at = found + piece.length;
    }
    expect(screen.getByText('Terms of Service').tagName).toBe('STRONG');
  });
});

describe('SignInDialog', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('shows "Connecting..." while busy and the fixed text when the network error has none', async () => {
    let fail: (e: Error) => void = () => undefined;
    vi.stubGlobal('fetch', () => new Promise((_r, reject) => (fail = reject)));
    const onSuccess = vi.fn();
    render(<SignInDialog isOpen onSuccess={onSuccess} />);
    fireEvent.input(screen.getByLabelText('Email Address'), { target: { value: 'ana@example.com' } });
    fireEvent.input(screen.getByLabelText('Password'), { target: { value: 'secret' } });
    fireEvent.submit(
      screen.getByRole('button', { name: 'Sign In as Owner' }).closest('form') as HTMLFormElement,
    );
    const busy = (await screen.findByRole('button', { name: 'Connecting...' })) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Continue with Google' }) as HTMLButtonElement).disabled).toBe(
      true,
    );
    fail(new TypeError(''));
    await screen.findByText('Unable to connect to Pendula.');
    expect(onSuccess).not.toHaveBeenCalled();
    expect((screen.getByRole('button', { name: 'Sign In as Owner' }) as HTMLButtonElement).disabled).toBe(
      false,
    );
  });

  it('the Google button opens the desktop-login page in the browser and leaves the hint', async () => {
    const opened: unknown[][] = [];
    vi.stubGlobal('open', (...args: unknown[]) => opened.push(args));
    const started = vi.fn(() => expect(opened).toHaveLength(1));
    render(<SignInDialog isOpen onSuccess={vi.fn()} onBrowserSignInStarted={started} />);
    fireEvent.click(screen.getByRole('button', { name: 'Continue with Google' }));
    await screen.findByText('Finish Google sign-in in your browser. This app will open again automatically.');
    expect(opened).toEqual([[desktopLoginUrl(), '_blank', 'noopener,noreferrer']]);
    // The window now waits for the browser's link, from the moment the browser was opened.
    expect(started).toHaveBeenCalledTimes(1);
    // The fields kept what was typed in the earlier dialog.
    expect((screen.getByLabelText('Email Address') as HTMLInputElement).value).toBe('ana@example.com');
  });

  it('shows nothing while closed', () => {
    render(<SignInDialog isOpen={false} onSuccess={vi.fn()} />);
    expect(screen.queryByText('Pendula Desktop')).toBeNull();
  });
});
