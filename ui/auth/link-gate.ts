// Whether a sign-in callback link may sign this window in. Any web page can make a browser
// open a link of our scheme, so a link that this window did not ask for must not quietly put
// another account in place of the signed-in one: from then on screenshots, window titles and
// time would go to that account.
import type { LegalRequest } from '../api/client';
import { accountOf } from '../app/controller-values';
import type { SignInResult, UserRecord } from '../app/records';

/** How long after "Continue with Google" the browser's link counts as the one we asked for. */
export const BROWSER_SIGN_IN_WAIT_MS = 15 * 60 * 1000;

/** The question put to the user: switch to the account the link signs in, or keep the current one. */
export interface SwitchPrompt {
  /** The e-mail address of the link's account, as the backend names it; null when it names none. */
  account: string | null;
}

export interface CallbackGateParts {
  isSignedIn(): boolean;
  /** Whether a sign-in result is for the account signed in now. */
  isCurrentAccount(result: SignInResult): boolean;
  /**
   * Learns whose sign-in the link's token is, without storing anything or touching the current
   * credentials (the token is spent by it unless the identity still has to accept the terms).
   */
  check(accessToken: string): Promise<SignInResult | LegalRequest>;
  /** The ordinary way in: the callback screen finishes the link. */
  take(link: string): void;
  /** Signs the current account out; a running session is stopped first. */
  signOut(): Promise<void>;
  /** Signs in with a result that the check already obtained. */
  finish(result: SignInResult): void;
  now?: () => number;
  logger?: Pick<Console, 'info' | 'warn'>;
}

type Listener = (prompt: SwitchPrompt | null) => void;

type GateCourse = Pick<typeof import('./link-gate-core'), 'GateCore'>;

const loadGateCourse = (): Promise<GateCourse> => import('./link-gate-core');

function asUser(value: unknown): UserRecord | null {
  return value !== null && typeof value === 'object' ? (value as UserRecord) : null;
}

/**
 * The gate as the window holds it from the start. Its course (checking a link, asking, switching)
 * is fetched with the first link that needs it; links that come meanwhile follow in the order
 * they came. While nobody is signed in and the course was never needed, a link goes the ordinary
 * way at once.
 */
export class CallbackGate {
  private prompt: SwitchPrompt | null = null;
  private readonly listeners = new Set<Listener>();
  private course: Promise<InstanceType<GateCourse['GateCore']>> | null = null;
  private loaded: InstanceType<GateCourse['GateCore']> | null = null;

  constructor(
    private readonly parts: CallbackGateParts,
    private readonly load: () => Promise<GateCourse> = loadGateCourse,
  ) {}

  getPrompt(): SwitchPrompt | null {
    return this.prompt;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private withCourse(work: (core: InstanceType<GateCourse['GateCore']>) => unknown, what: string): void {
    this.course ??= this.load().then(
      ({ GateCore }) => {
        const core = new GateCore(this.parts);
        core.subscribe((prompt) => {
          this.prompt = prompt;
          for (const listener of [...this.listeners]) listener(prompt);
        });
        this.loaded = core;
        return core;
      },
      (error: unknown) => {
        this.course = null; // the next link asks for it again
        throw error;
      },
    );
    this.course.then(work).catch((error: unknown) => {
      // Without its check a link must not sign anyone in: it is set aside, nothing changes.
      (this.parts.logger ?? console).warn(`[Sign-in] Could not ${what}:`, error);
    });
  }

  /** "Continue with Google" has sent the user to the browser: its link is expected. */
  browserSignInStarted = (): void => {
    this.withCourse((core) => core.browserSignInStarted(), 'prepare for the browser sign-in');
  };

  /** Someone signed in, by whatever way: the browser sign-in is no longer waited for. */
  signedIn = (): void => {
    // In turn with what came before it (a browser sign-in begun a moment ago, say).
    if (this.course) this.withCourse((core) => core.signedIn(), 'note the sign-in');
  };

  /** A callback link from the intake. */
  offer = (link: string): void => {
    if (this.course === null && !this.parts.isSignedIn()) {
      this.parts.take(link);
      return;
    }
    this.withCourse((core) => core.offer(link), 'check a sign-in link');
  };

  /** "Sign In": the current account goes the way a sign-out takes it, then the link's comes in. */
  accept = async (): Promise<void> => {
    await this.loaded?.accept();
  };

  /** "Keep Current Account": the link is spent and nothing else changes. */
  refuse = (): void => {
    this.loaded?.refuse();
  };
}

/** What the gate uses of the session controller: its public sign-in and sign-out paths. */
export interface GateController {
  getState(): { currentUser: UserRecord | null };
  setPendingCallbackUrl(link: string): void;
  onLogout(): Promise<void>;
  handleSignInSuccess(result: SignInResult): void;
}

/** The gate in front of the session controller: its sign-out, sign-in and callback screen. */
export function gateForController(
  controller: GateController,
  check: CallbackGateParts['check'],
  store: (result: SignInResult) => void,
  options: Pick<CallbackGateParts, 'now' | 'logger'> & { loadCourse?: () => Promise<GateCourse> } = {},
): CallbackGate {
  const { loadCourse, ...rest } = options;
  return new CallbackGate(
    {
      ...rest,
      isSignedIn: () => controller.getState().currentUser !== null,
      isCurrentAccount: (result) => {
        const current = accountOf(controller.getState().currentUser);
        return typeof current === 'string' && current === accountOf(asUser(result.user));
      },
      check,
      take: (link) => controller.setPendingCallbackUrl(link),
      signOut: () => controller.onLogout(),
      finish: (result) => {
        store(result);
        controller.handleSignInSuccess(result);
      },
    },
    loadCourse,
  );
}
