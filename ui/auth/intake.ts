// Collects browser sign-in callback links from every way the shell can hand them to the page.
import { linkForLog, pickCallbackLink } from './callback';

type Unlisten = () => void;

/** The shell client functions the intake uses; loaded lazily, and absent in a plain browser. */
export interface IntakeSources {
  /** The links the program was opened with (null or a rejection when there are none). */
  getStartupLinks?: () => Promise<unknown>;
  /** Later lists of links handed to the running program ("shell:deep-link"). */
  onOpenUrl?: (handler: (links: unknown) => void) => Promise<Unlisten>;
  /** The core's "pendula-oauth-callback" event, whose payload is a list of links. */
  onOAuthCallback?: (handler: (links: unknown) => void) => Promise<Unlisten>;
}

export interface CallbackIntake {
  /** Settles once every source has been set up or skipped. */
  ready: Promise<void>;
  stop(): void;
}

/**
 * Starts the intake: every list from any source offers its first callback link to `onLink`.
 * The core announces one link both as a deep link and as its own event, so a link that was
 * already delivered is not delivered again; otherwise its one-time token would be spent twice.
 */
export function startCallbackIntake(
  sources: IntakeSources,
  onLink: (link: string) => void,
  logger: Pick<Console, 'info'> = console,
): CallbackIntake {
  const delivered = new Set<string>();
  const unlisteners: Unlisten[] = [];
  let stopped = false;

  const ignored = (link: string): void =>
    logger.info(`[Sign-in] Ignored a link that is not this program's sign-in callback: ${linkForLog(link)}`);

  const offer = (links: unknown): void => {
    if (stopped) return;
    const link = pickCallbackLink(links, ignored);
    if (link === null || delivered.has(link)) return;
    delivered.add(link);
    onLink(link);
  };

  const keep = (unlisten: Unlisten): void => {
    if (stopped) unlisten();
    else unlisteners.push(unlisten);
  };

  // Each source that cannot be set up is skipped without a word: in a plain browser none can.
  const startup = (async () => {
    if (!sources.getStartupLinks) return;
    try {
      offer(await sources.getStartupLinks());
    } catch {
      // opened without links
    }
  })();
  const later = (async () => {
    if (!sources.onOpenUrl) return;
    try {
      keep(await sources.onOpenUrl(offer));
    } catch {
      // no deep-link facility
    }
  })();
  const event = (async () => {
    if (!sources.onOAuthCallback) return;
    try {
      keep(await sources.onOAuthCallback(offer));
    } catch {
      // no event channel
    }
  })();

  return {
    ready: Promise.all([startup, later, event]).then(() => undefined),
    stop() {
      stopped = true;
      for (const unlisten of unlisteners.splice(0)) unlisten();
    },
  };
}
