// Idle time as the desktop counts it: seconds since the last input of any kind (keys, buttons,
// pointer motion, scrolling), read from the core. Key and click counts alone are not enough:
// someone reading or scrolling through a document is working.

/** The quiet time after which the user is asked about the span. */
export const IDLE_LIMIT_SECONDS = 5 * 60;

/** How long an unknown idle time is left before it is asked for again. */
const UNKNOWN_RETRY_MS = 60_000;

/** What an idle spell that reached the limit looks like when it is offered. */
export interface IdleSpell {
  /** Wall-clock milliseconds of the last input before the spell. */
  since: number;
  /** Whole minutes away, never below the limit's five. */
  minutes: number;
}

export interface IdleSource {
  /** Seconds since the last input; null (or a failure) when this system cannot tell. */
  getIdleSeconds?(): Promise<number | null>;
}

export function idleMinutesOf(seconds: number): number {
  return Math.max(IDLE_LIMIT_SECONDS / 60, Math.floor(seconds / 60));
}

/**
 * Follows one running session's idle time. A spell is offered once; another may be offered only
 * after input has brought the counter below the limit again.
 */
export class IdleWatch {
  private armed = true;
  private offered: IdleSpell | null = null;
  /**
   * Before this wall-clock instant the limit cannot have been reached: the counter grows no
   * faster than the clock and input only sets it back. Reading it every second would cost a
   * round trip to the core each second for nothing.
   */
  private quietUntil = 0;

  constructor(
    private readonly source: IdleSource,
    private readonly now: () => number,
  ) {}

  /** A new session (or a restarted one) starts with nothing offered. */
  reset(): void {
    this.armed = true;
    this.offered = null;
    this.quietUntil = 0;
  }

  /** The spell on offer, if any. */
  current(): IdleSpell | null {
    return this.offered;
  }

  /**
   * Reads the idle time once. Returns the spell on offer when one has just reached the limit,
   * or when it has grown by a minute (so the dialog's text stays true); otherwise null.
   */
  async check(): Promise<IdleSpell | null> {
    if (this.now() < this.quietUntil) return null;
    let seconds: number | null;
    try {
      seconds = this.source.getIdleSeconds ? await this.source.getIdleSeconds() : null;
    } catch {
      seconds = null;
    }
    // Unknown idle time (a plain browser, a display without the counter): never guess; ask
    // again in a while, in case the counter was only out of reach for a moment.
    if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) {
      this.quietUntil = this.now() + UNKNOWN_RETRY_MS;
      return null;
    }
    if (seconds < IDLE_LIMIT_SECONDS) {
      // Input came since any spell on offer; that spell waits for its answer as it was.
      this.armed = true;
      // The counter is in whole seconds (rounded down): a second early, to be sure.
      this.quietUntil = this.now() + Math.max(0, IDLE_LIMIT_SECONDS - Math.floor(seconds) - 1) * 1000;
      return null;
    }
    const since = this.now() - Math.floor(seconds) * 1000;
    const minutes = idleMinutesOf(seconds);
    if (this.armed) {
      this.armed = false;
      this.offered = { since, minutes };
      return this.offered;
    }
    if (this.offered && minutes > this.offered.minutes) {
      this.offered = { ...this.offered, minutes };
      return this.offered;
    }
    return null;
  }

  /** The user answered: the spell is settled; a new one needs new input first. */
  answered(): void {
    this.offered = null;
  }
}
