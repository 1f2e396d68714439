// The course of a sign-in callback link through the gate: the check of whose sign-in it is,
// the question to the user, the switch. Fetched with the first link that needs it (while
// someone is signed in, or once the browser sign-in has begun).
import type { LegalRequest } from '../api/client';
import type { SignInResult } from '../app/records';
import { parseSignInCallback } from './callback';
import { BROWSER_SIGN_IN_WAIT_MS, type CallbackGateParts, type SwitchPrompt } from './link-gate';

type Listener = (prompt: SwitchPrompt | null) => void;

function isLegalRequest(answer: unknown): answer is LegalRequest {
  return (
    answer !== null && typeof answer === 'object' && (answer as { needsTerms?: unknown }).needsTerms === true
  );
}

function emailOf(answer: SignInResult | LegalRequest): string | null {
  const email = isLegalRequest(answer) ? answer.email : answer.user?.email;
  return typeof email === 'string' && email.trim() !== '' ? email.trim() : null;
}

export class GateCore {
  private readonly parts: CallbackGateParts;
  private readonly now: () => number;
  private readonly logger: Pick<Console, 'info' | 'warn'>;
  private waitingSince: number | null = null;
  private prompt: SwitchPrompt | null = null;
  /** The link the prompt is about and what its check returned; in memory only. */
  private held: { link: string; answer: SignInResult | LegalRequest } | null = null;
  /** Bumped by every new link and every answer: work begun for an older value is dropped. */
  private round = 0;
  private readonly listeners = new Set<Listener>();

  constructor(parts: CallbackGateParts) {
    this.parts = parts;
    this.now = parts.now ?? (() => Date.now());
    this.logger = parts.logger ?? console;
  }

  getPrompt(): SwitchPrompt | null {
    return this.prompt;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** "Continue with Google" has sent the user to the browser: its link is expected. */
  browserSignInStarted = (): void => {
    this.waitingSince = this.now();
  };

  /** Someone signed in, by whatever way: the browser sign-in is no longer waited for. */
  signedIn = (): void => {
    this.waitingSince = null;
  };

  isWaitingForBrowser(): boolean {
    if (this.waitingSince === null) return false;
    if (this.now() - this.waitingSince < BROWSER_SIGN_IN_WAIT_MS) return true;
    this.waitingSince = null;
    return false;
  }

  /** A callback link from the intake. */
  offer = (link: string): void => {
    const mine = ++this.round;
    this.setPrompt(null, null);
    if (!this.parts.isSignedIn()) {
      this.parts.take(link);
      return;
    }
    if (this.isWaitingForBrowser()) {
      void this.switchTo(link, mine);
      return;
    }
    void this.ask(link, mine);
  };

  /**
   * The browser sign-in this window started, while someone is signed in (it ran out, say): no
   * question, but another account than the current one still comes in only after the current
   * one has gone the way a sign-out takes it, so a running session ends under its own account.
   */
  private async switchTo(link: string, mine: number): Promise<void> {
    const parsed = parseSignInCallback(link);
    let answer: SignInResult | LegalRequest;
    try {
      if (parsed.error !== undefined || parsed.accessToken === undefined) throw new Error('no session');
      answer = await this.parts.check(parsed.accessToken);
    } catch {
      // The callback screen says what is wrong with it, as for any other failed sign-in.
      if (mine === this.round) this.parts.take(link);
      return;
    }
    if (mine !== this.round) return;
    if (!isLegalRequest(answer) && this.parts.isCurrentAccount(answer)) {
      this.enter(link, answer);
      return;
    }
    await this.parts.signOut();
    if (mine !== this.round) return;
    this.enter(link, answer);
  }

  private async ask(link: string, mine: number): Promise<void> {
    const parsed = parseSignInCallback(link);
    if (parsed.error !== undefined || parsed.accessToken === undefined) {
      // Nothing that could sign anyone in; the current sign-in is none of its business.
      this.logger.info(
        `[Sign-in] Ignored a sign-in link this window did not ask for: ${parsed.error ?? 'it carries no session'}`,
      );
      return;
    }
    let answer: SignInResult | LegalRequest;
    try {
      answer = await this.parts.check(parsed.accessToken);
    } catch (error) {
      if (mine === this.round) {
        const text = error instanceof Error && error.message ? error.message : String(error);
        this.logger.warn(`[Sign-in] Ignored a sign-in link this window did not ask for: ${text}`);
      }
      return;
    }
    if (mine !== this.round) return;
    if (!this.parts.isSignedIn()) {
      // Signed out meanwhile: nobody's sign-in is at stake any more.
      this.enter(link, answer);
      return;
    }
    this.setPrompt({ account: emailOf(answer) }, { link, answer });
  }

  /** "Sign In": the current account goes the way a sign-out takes it, then the link's comes in. */
  accept = async (): Promise<void> => {
    const held = this.held;
    if (!held) return;
    const mine = ++this.round;
    this.setPrompt(null, null);
    await this.parts.signOut();
    if (mine !== this.round) return; // a newer link came meanwhile and has its own course
    this.enter(held.link, held.answer);
  };

  /** "Keep Current Account": the link is spent and nothing else changes. */
  refuse = (): void => {
    if (!this.held) return;
    ++this.round;
    this.setPrompt(null, null);
    this.logger.info('[Sign-in] Kept the current account; the sign-in link was not used.');
  };

  private enter(link: string, answer: SignInResult | LegalRequest): void {
    if (isLegalRequest(answer)) {
      // The identity has no workspace yet and its token is unspent: the callback screen asks
      // for the terms and creates it.
      this.parts.take(link);
      return;
    }
    this.signedIn();
    this.parts.finish(answer);
  }

  private setPrompt(
    prompt: SwitchPrompt | null,
    held: { link: string; answer: SignInResult | LegalRequest } | null,
  ): void {
    this.held = held;
    if (prompt === this.prompt) return;
    this.prompt = prompt;
    for (const listener of [...this.listeners]) listener(prompt);
  }
}
