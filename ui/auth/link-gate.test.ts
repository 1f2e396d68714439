// Callback links from the intake through the gate into the real session controller (in-memory
// core, recording backend client, real offline queue, fake timers).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ACCEPTED_USER, makeRig, type Rig } from '../app/controller.fixtures';
import type { LegalRequest } from '../api/client';
import type { SignInResult } from '../app/records';
import { startCallbackIntake } from './intake';
import { BROWSER_SIGN_IN_WAIT_MS, gateForController, type CallbackGate } from './link-gate';
import * as gateCourse from './link-gate-core';
import { storeSignInResult } from './session';

const T0 = Date.UTC(2026, 0, 5, 9, 0, 0);
const LINK = 'pendula://auth/callback#access_token=bo-token';
const BO: SignInResult = {
  token: 'session-bo',
  user: { ...ACCEPTED_USER, fullName: 'Bo', email: 'bo@example.com' },
  activeOrganization: { id: 'org-bo' },
};

const PROJECT = {
  id: 'p1',
  name: 'Website',
  code: 'WEB',
  clientName: 'Acme',
  screenshotIntervalMins: 3,
  tasks: [{ id: 't1', name: 'Build', priority: 'HIGH' }],
};

async function settle(): Promise<void> {
  for (let i = 0; i < 50; i += 1) await Promise.resolve();
  await vi.advanceTimersByTimeAsync(0);
}

interface Bench {
  r: Rig;
  gate: CallbackGate;
  check: ReturnType<typeof vi.fn<(token: string) => Promise<SignInResult | LegalRequest>>>;
  emit: (links: unknown) => void;
  infos: string[];
  warns: string[];
  stop: () => void;
}

const benches: Bench[] = [];

async function bench(
  options: { signedIn?: boolean; tracking?: boolean; loadCourse?: () => Promise<typeof gateCourse> } = {},
): Promise<Bench> {
  const r = makeRig({ signedIn: options.signedIn ?? true });
  r.api.replies.fetchProjects = [PROJECT];
  await r.controller.start();
  await r.controller.whenRestored();
  await settle();
  if (options.tracking) {
    r.controller.onToggleTimer();
    await settle();
    expect(r.controller.getState().isTracking).toBe(true);
  }
  const infos: string[] = [];
  const warns: string[] = [];
  const logger = {
    info: (...parts: unknown[]) => infos.push(parts.map(String).join(' ')),
    warn: (...parts: unknown[]) => warns.push(parts.map(String).join(' ')),
  };
  const check = vi.fn(async (_token: string): Promise<SignInResult | LegalRequest> => BO);
  const gate = gateForController(
    r.controller,
    check,
    (result) => storeSignInResult(result, r.store, { setAuth() {} }),
    // The gate's course as if it had arrived already; its arrival is tested on its own.
    { logger, loadCourse: options.loadCourse ?? (() => Promise.resolve(gateCourse)) },
  );
  let handler: (links: unknown) => void = () => {};
  const intake = startCallbackIntake(
    {
      onOAuthCallback: async (h) => {
        handler = h;
        return () => undefined;
      },
    },
    gate.offer,
    logger,
  );
  await intake.ready;
  const made: Bench = { r, gate, check, emit: (links) => handler(links), infos, warns, stop: intake.stop };
  benches.push(made);
  return made;
}

const credentials = (r: Rig) => ['auth_token', 'auth_user', 'auth_org'].map((key) => r.store.getItem(key));

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});

afterEach(() => {
  for (const made of benches.splice(0)) {
    made.stop();
    made.r.controller.dispose();
  }
  vi.useRealTimers();
});

describe('which callback links sign in, which are asked about, which are ignored', () => {
  type Wait = 'none' | 'fresh' | 'expired' | 'ended';
  it.each<[string, boolean, Wait, string[], 'taken' | 'asked' | 'ignored']>([
    ['own browser sign-in waiting, nobody signed in', false, 'fresh', [LINK], 'taken'],
    ['own browser sign-in waited for too long', true, 'expired', [LINK], 'asked'],
    ['own browser sign-in ended by a sign-in', true, 'ended', [LINK], 'asked'],
    ['nobody signed in', false, 'none', [LINK], 'taken'],
    ['signed in, a link nobody asked for', true, 'none', [LINK], 'asked'],
    ['another scheme', false, 'none', ['https://evil.example/auth/callback#access_token=t'], 'ignored'],
    ['another host', false, 'none', ['pendula://evil/auth/callback#access_token=t'], 'ignored'],
    ['a longer path', false, 'none', ['pendula://auth/callback/more#access_token=t'], 'ignored'],
    ['a path that only begins alike', false, 'none', ['pendula://auth/callbacks#access_token=t'], 'ignored'],
    ['user name before the host', false, 'none', ['pendula://x@auth/callback#access_token=t'], 'ignored'],
    ['the text somewhere in the query', false, 'none', ['pendula://open?next=/auth/callback'], 'ignored'],
    ['scheme in capitals', false, 'none', ['PENDULA://auth/callback#access_token=bo-token'], 'taken'],
    ['scheme in mixed case', false, 'none', ['PenDuLa://auth/callback#access_token=bo-token'], 'taken'],
    ['host and path in capitals', false, 'none', ['pendula://AUTH/CALLBACK#access_token=t'], 'ignored'],
    ['the callback after an ignored link', false, 'none', ['pendula://open', LINK], 'taken'],
  ])('%s', async (_name, signedIn, wait, links, outcome) => {
    const b = await bench({ signedIn });
    if (wait !== 'none') b.gate.browserSignInStarted();
    if (wait === 'fresh') await vi.advanceTimersByTimeAsync(BROWSER_SIGN_IN_WAIT_MS - 1000);
    if (wait === 'expired') await vi.advanceTimersByTimeAsync(BROWSER_SIGN_IN_WAIT_MS);
    if (wait === 'ended') b.gate.signedIn();
    const before = credentials(b.r);
    b.emit(links);
    await settle();

    const state = b.r.controller.getState();
    const callback = links.find((l) => !l.startsWith('pendula://open'));
    expect({
      pending: state.pendingCallbackUrl,
      prompt: b.gate.getPrompt(),
      checked: b.check.mock.calls.map(([token]) => token),
    }).toEqual(
      {
        taken: { pending: callback, prompt: null, checked: [] },
        asked: { pending: null, prompt: { account: 'bo@example.com' }, checked: ['bo-token'] },
        ignored: { pending: null, prompt: null, checked: [] },
      }[outcome],
    );
    // Until the user answers, nothing of the sign-in has changed.
    expect(credentials(b.r)).toEqual(before);
    if (outcome === 'ignored') {
      expect(b.infos.join('\n')).toContain("not this program's sign-in callback");
      expect(b.infos.join('\n')).not.toContain('access_token'); // tokens stay out of the log
    }
  });
});

describe('the browser sign-in this window started, while someone is signed in', () => {
  it.each([
    ['the same account', ACCEPTED_USER.email, false],
    ['the same account, written otherwise', ' ANA@example.com ', false],
    ['another account', 'bo@example.com', true],
  ])(
    '%s: signed in without a question; another account only after the session stopped',
    async (_name, email, switches) => {
      const b = await bench({ tracking: true });
      await vi.advanceTimersByTimeAsync(61_000);
      const tokenAtStop: Array<string | null> = [];
      b.r.api.replies.stopTimer = () => {
        tokenAtStop.push(b.r.store.getItem('auth_token'));
        return { success: true };
      };
      b.check.mockResolvedValue({ ...BO, user: { ...BO.user, email } });
      b.gate.browserSignInStarted();
      b.emit([LINK]);
      await settle();

      expect(b.gate.getPrompt()).toBeNull();
      expect(b.r.store.getItem('auth_token')).toBe('session-bo');
      expect(b.r.controller.getState()).toMatchObject({
        currentUser: { email },
        isTracking: !switches,
        pendingCallbackUrl: null,
        signInOpen: false,
      });
      expect(tokenAtStop).toEqual(switches ? ['token-1'] : []);
      expect(b.r.core.running).toBe(!switches);
      // Signed in: the wait is over, and the next link is asked about.
      b.check.mockResolvedValue(BO);
      b.emit(['pendula://auth/callback#access_token=later']);
      await settle();
      expect(b.gate.getPrompt()).toEqual({ account: 'bo@example.com' });
    },
  );

  it('a link whose check fails goes to the callback screen, which says why', async () => {
    const b = await bench();
    b.check.mockRejectedValue(new Error('This sign-in link is invalid, expired or already used.'));
    b.gate.browserSignInStarted();
    b.emit([LINK]);
    await settle();
    expect(b.r.controller.getState()).toMatchObject({ currentUser: ACCEPTED_USER, pendingCallbackUrl: LINK });
    expect(b.gate.getPrompt()).toBeNull();
  });
});

describe('asking before another account signs in', () => {
  it('"Keep Current Account" leaves the running session, the sign-in and the queue as they were', async () => {
    const b = await bench({ tracking: true });
    b.r.offline.queueActivity({ timeEntryId: 'entry-1', activities: [], queuedAt: Date.now() });
    const pendingBefore = b.r.offline.getPendingCount();
    const before = credentials(b.r);
    const heartbeatsBefore = b.r.api.ops('sendHeartbeat').length;

    b.emit([LINK]);
    await settle();
    expect(b.gate.getPrompt()).toEqual({ account: 'bo@example.com' });
    b.gate.refuse();
    await vi.advanceTimersByTimeAsync(11_000); // one heartbeat, before the queue's next flush

    expect(b.gate.getPrompt()).toBeNull();
    expect(b.r.controller.getState()).toMatchObject({
      currentUser: ACCEPTED_USER,
      isTracking: true,
      timeEntryId: 'entry-1',
      pendingCallbackUrl: null,
      signInOpen: false,
    });
    expect(credentials(b.r)).toEqual(before);
    expect(b.r.api.ops('stopTimer')).toHaveLength(0);
    expect(b.r.core.running).toBe(true);
    expect(b.r.offline.getPendingCount()).toBe(pendingBefore);
    expect(b.r.api.ops('sendHeartbeat').length).toBeGreaterThan(heartbeatsBefore); // still recording

    // The link is spent: offered again, it is not checked or asked about again.
    b.emit([LINK]);
    await settle();
    expect(b.check).toHaveBeenCalledTimes(1);
    expect(b.gate.getPrompt()).toBeNull();
  });

  it('"Sign In" stops the running session with the old sign-in, then signs the other account in', async () => {
    const b = await bench({ tracking: true });
    await vi.advanceTimersByTimeAsync(61_000);
    const tokenAtStop: Array<string | null> = [];
    b.r.api.replies.stopTimer = () => {
      tokenAtStop.push(b.r.store.getItem('auth_token'));
      return { success: true };
    };
    b.emit([LINK]);
    await settle();
    await b.gate.accept();
    await settle();

    expect(tokenAtStop).toEqual(['token-1']);
    expect(b.r.core.running).toBe(false);
    expect(b.r.controller.getState()).toMatchObject({
      currentUser: { email: 'bo@example.com' },
      isTracking: false,
      signInOpen: false,
      pendingCallbackUrl: null,
    });
    expect(credentials(b.r)).toEqual(['session-bo', JSON.stringify(BO.user), '{"id":"org-bo"}']);
    // The exchange was made once, before asking; nothing finishes the link a second time.
    expect(b.check).toHaveBeenCalledTimes(1);
  });

  it('an identity without a workspace is named from the legal request and goes to the callback screen', async () => {
    const b = await bench();
    b.check.mockResolvedValue({ needsTerms: true, email: 'new@example.com', fullName: 'New' });
    b.emit([LINK]);
    await settle();
    expect(b.gate.getPrompt()).toEqual({ account: 'new@example.com' });
    expect(b.r.controller.getState().pendingCallbackUrl).toBeNull();
    await b.gate.accept();
    expect(b.r.controller.getState()).toMatchObject({ currentUser: null, pendingCallbackUrl: LINK });
    expect(credentials(b.r)).toEqual([null, null, null]);
  });

  it('an account the backend does not name is asked about as another account', async () => {
    const b = await bench();
    b.check.mockResolvedValue({ token: 's', user: {} });
    b.emit([LINK]);
    await settle();
    expect(b.gate.getPrompt()).toEqual({ account: null });
  });

  it('a link that cannot sign anyone in is ignored without asking', async () => {
    const b = await bench();
    b.check.mockRejectedValue(new Error('This sign-in link is invalid, expired or already used.'));
    for (const link of [
      'pendula://auth/callback#access_token=spent',
      'pendula://auth/callback#error=access_denied',
      'pendula://auth/callback',
    ]) {
      b.emit([link]);
      await settle();
    }
    expect(b.check).toHaveBeenCalledTimes(1);
    expect(b.gate.getPrompt()).toBeNull();
    expect(b.warns.join('\n')).toContain('invalid, expired or already used');
    expect(b.infos.join('\n')).toContain('access_denied');
    expect(b.r.controller.getState()).toMatchObject({ currentUser: ACCEPTED_USER, signInOpen: false });
  });

  it('a newer link supersedes one still being checked', async () => {
    const b = await bench();
    let answerFirst: (value: SignInResult) => void = () => {};
    b.check.mockImplementationOnce(() => new Promise((resolve) => (answerFirst = resolve)));
    b.check.mockResolvedValueOnce({ ...BO, user: { email: 'second@example.com' } });
    b.emit(['pendula://auth/callback#access_token=first']);
    b.emit(['pendula://auth/callback#access_token=second']);
    await settle();
    answerFirst({ ...BO, user: { email: 'first@example.com' } });
    await settle();
    expect(b.gate.getPrompt()).toEqual({ account: 'second@example.com' });
  });
});

// The gate's course is a chunk of its own, fetched with the first link that needs it.
describe('the gate before its course has arrived', () => {
  function heldCourse() {
    const waiting: Array<{ resolve: (m: typeof gateCourse) => void; reject: (e: unknown) => void }> = [];
    let asked = 0;
    return {
      load: () => {
        asked += 1;
        return new Promise<typeof gateCourse>((resolve, reject) => waiting.push({ resolve, reject }));
      },
      asked: () => asked,
      release: () => waiting.shift()?.resolve(gateCourse),
      fail: () => waiting.shift()?.reject(new TypeError('Failed to fetch dynamically imported module')),
    };
  }
  const OTHER = 'pendula://auth/callback#access_token=other-token';

  it('a link nobody asked for waits for it and is asked about; a later link replaces it', async () => {
    const course = heldCourse();
    const b = await bench({ loadCourse: course.load });
    b.emit([LINK]);
    b.emit([OTHER]);
    await settle();
    expect(course.asked()).toBe(1);
    expect(b.gate.getPrompt()).toBeNull();
    expect(b.r.controller.getState().pendingCallbackUrl).toBeNull();
    course.release();
    await settle();
    expect(b.check.mock.calls.map(([token]) => token)).toEqual(['bo-token', 'other-token']);
    expect(b.gate.getPrompt()).toEqual({ account: 'bo@example.com' });
    expect(b.r.controller.getState().currentUser).toEqual(ACCEPTED_USER);
  });

  it('a course that cannot be fetched signs nobody in; the next link fetches it again', async () => {
    const course = heldCourse();
    const b = await bench({ loadCourse: course.load });
    const before = credentials(b.r);
    b.emit([LINK]);
    await settle();
    course.fail();
    await settle();
    expect(b.warns.some((w) => w.includes('Could not check a sign-in link'))).toBe(true);
    expect(b.check).not.toHaveBeenCalled();
    expect(b.r.controller.getState().pendingCallbackUrl).toBeNull();
    expect(credentials(b.r)).toEqual(before);

    b.emit([OTHER]);
    await settle();
    expect(course.asked()).toBe(2);
    course.release();
    await settle();
    expect(b.check.mock.calls.map(([token]) => token)).toEqual(['other-token']);
    expect(b.gate.getPrompt()).toEqual({ account: 'bo@example.com' });
  });

  it('while nobody is signed in a link goes the ordinary way without it', async () => {
    const course = heldCourse();
    const b = await bench({ signedIn: false, loadCourse: course.load });
    b.emit([LINK]);
    await settle();
    expect(course.asked()).toBe(0);
    expect(b.r.controller.getState().pendingCallbackUrl).toBe(LINK);
  });
});
