import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Moon, RefreshCw, Settings, Shield, Sun, Wifi, WifiOff } from 'lucide-preact';
import { offlineSync, type QueueStatus } from '../offline/offline-sync';
import type { HeaderBarProps } from '../app/viewModels';
import { platformName, userInitials } from './format';
import { briefMotion, briefMotionStyle, focusRing, pillText, secondaryText } from './theme';
import { Tip } from './Tip';

/** The part of the offline queue the header follows. */
export type QueueSource = Pick<typeof offlineSync, 'subscribe' | 'isOnline' | 'getPendingCount'>;

export interface HeaderBarViewProps extends HeaderBarProps {
  /** The queue whose status the badge shows; the page's own by default. */
  queue?: QueueSource;
  /** The platform named in the pill; by default the one the page runs on. */
  platform?: string;
}

const OFFLINE_TIP =
  'Working in Offline Mode. Proof-of-work records are safely stored locally and will auto-sync on reconnect.';

const pill =
  'inline-flex h-6 shrink-0 items-center gap-1 whitespace-nowrap rounded-full border px-1.5 text-[10px] font-bold';

export function ConnectivityBadge({ status }: { status: QueueStatus }) {
  if (!status.isOnline) {
    return (
      <Tip text={OFFLINE_TIP}>
        <span
          data-testid="connectivity-badge"
          class={`${pill} animate-pulse border-amber-500/40 bg-amber-500/10 text-amber-600 dark:text-amber-400 ${briefMotion}`}
          style={briefMotionStyle}
        >
          <WifiOff size={12} aria-hidden="true" />
          <span class={pillText}>
            {status.pendingCount > 0 ? `Offline (${status.pendingCount})` : 'Offline'}
          </span>
        </span>
      </Tip>
    );
  }
  if (status.isSyncing) {
    return (
      <Tip text="Syncing offline proof-of-work records to cloud backend...">
        <span
          data-testid="connectivity-badge"
          class={`${pill} border-blue-500/40 bg-blue-500/10 text-blue-600 dark:text-blue-400`}
        >
          <RefreshCw size={12} class={`animate-spin ${briefMotion}`} aria-hidden="true" />
          <span class={pillText}>Syncing...</span>
        </span>
      </Tip>
    );
  }
  if (status.pendingCount > 0) {
    return (
      <Tip text={`${status.pendingCount} records buffered locally`}>
        <span
          data-testid="connectivity-badge"
          class={`${pill} border-emerald-500/40 bg-emerald-500/10 text-emerald-600 dark:text-emerald-400`}
        >
          <Wifi size={12} aria-hidden="true" />
          <span class={pillText}>{`${status.pendingCount} queued`}</span>
        </span>
      </Tip>
    );
  }
  return null;
}

function WindowDots() {
  const dot = 'h-3 w-3 rounded-full border';
  return (
    // Decorative only: on the narrowest windows they give their room to the controls.
    <div class="flex shrink-0 items-center gap-1 max-[380px]:hidden" aria-hidden="true">
      <span class={`${dot} border-[#E0443E] bg-[#FF5F56]`} />
      <span class={`${dot} border-[#DEA123] bg-[#FFBD2E]`} />
      <span class={`${dot} border-[#1AAB29] bg-[#27C93F]`} />
    </div>
  );
}

export function HeaderBar({
  isPrivacyMode,
  currentUser,
  theme = 'dark',
  onOpenSettings,
  onToggleTheme,
  queue = offlineSync,
  platform,
}: HeaderBarViewProps) {
  const [status, setStatus] = useState<QueueStatus>(() => ({
    isOnline: queue.isOnline(),
    pendingCount: queue.getPendingCount(),
    isSyncing: false,
  }));

  useEffect(() => {
    const unsubscribe = queue.subscribe((next) => setStatus(next));
    // The queue speaks when its records or a flush change; the network can drop in between.
    const recheck = () =>
      setStatus((current) => ({
        ...current,
        isOnline: queue.isOnline(),
        pendingCount: queue.getPendingCount(),
      }));
    window.addEventListener('online', recheck);
    window.addEventListener('offline', recheck);
    return () => {
      unsubscribe();
      window.removeEventListener('online', recheck);
      window.removeEventListener('offline', recheck);
    };
  }, [queue]);

  const dark = theme === 'dark';
  const themeTip = dark ? 'Switch to Light Theme' : 'Switch to Dark Theme';
  const iconButton = `inline-flex h-7 items-center justify-center rounded-full transition-colors ${focusRing}`;

  return (
    <header class="flex h-14 shrink-0 items-center justify-between gap-1.5 border-b border-slate-200 bg-white/80 px-3 backdrop-blur dark:border-zinc-800 dark:bg-black/80">
      <div class="flex min-w-0 flex-1 items-center gap-2 overflow-hidden">
        <WindowDots />
        <span class="h-5 w-px shrink-0 bg-slate-200 max-[380px]:hidden dark:bg-zinc-800" aria-hidden="true" />
        <div class="flex min-w-0 flex-1 items-center gap-1">
          {/* The same mark at 64 px for a 16 px place: the web view keeps what it shows decoded,
              and the 512 px logo is 1 MB of pixels. */}
          <img
            src="/logo.png"
            srcset="/favicon.png 64w"
            alt="Pendula"
            width={16}
            height={16}
            class="h-4 w-4 shrink-0 rounded"
          />
          <span class="shrink-0 text-sm font-bold tracking-tight">Pendula</span>
          <PlatformPill name={platform ?? platformName()} />
        </div>
      </div>
      <div class="flex shrink-0 items-center gap-1">
        <ConnectivityBadge status={status} />
        {onToggleTheme && (
          <Tip text={themeTip}>
            <button
              type="button"
              aria-label={themeTip}
              onClick={onToggleTheme}
              class={`${iconButton} w-6 hover:bg-slate-100 dark:hover:bg-zinc-900`}
            >
              {dark ? (
                <Sun size={15} class="text-amber-400" aria-hidden="true" />
              ) : (
                <Moon size={15} class="text-slate-600" aria-hidden="true" />
              )}
            </button>
          </Tip>
        )}
        {isPrivacyMode && (
          <Tip text="Privacy Blur Active">
            <span
              data-testid="privacy-badge"
              class={`${pill} border-emerald-500/40 bg-emerald-500/10 text-emerald-600 dark:text-emerald-400`}
            >
              <Shield size={11} aria-hidden="true" />
              <span class={pillText}>Blur</span>
            </span>
          </Tip>
        )}
        <Tip text="Open Preferences">
          <button
            type="button"
            aria-label="Open Preferences"
            onClick={onOpenSettings}
            class={`${iconButton} gap-1 py-0.5 pl-0.5 pr-1 hover:bg-slate-100 dark:hover:bg-zinc-900`}
          >
            <span
              data-testid="user-initials"
              class="flex h-6 w-6 items-center justify-center rounded-full bg-black text-[10px] font-extrabold text-white dark:bg-white dark:text-black"
            >
              <span class={pillText}>{userInitials(currentUser?.fullName)}</span>
            </span>
            <Settings size={14} class={secondaryText} aria-hidden="true" />
          </button>
        </Tip>
      </div>
    </header>
  );
}

/** A shorter name for a narrow header; any other name keeps its first three letters. */
const SHORT_NAMES: Record<string, string> = { macOS: 'mac', Windows: 'Win', ChromeOS: 'CrOS', Linux: 'Lnx' };

const platformPill = `flex h-[18px] shrink-0 items-center whitespace-nowrap rounded-full border border-slate-200 px-1.5 text-[9px] font-semibold dark:border-zinc-800 ${secondaryText}`;

/**
 * The platform's pill takes what room the header leaves: its name when that fits, a shorter
 * form when not, nothing at all when not even that fits. The badges on the right come and go
 * with the queue, so the room is measured rather than guessed from the window's width.
 */
function PlatformPill({ name }: { name: string }) {
  const short = SHORT_NAMES[name] ?? name.slice(0, 3);
  const room = useRef<HTMLSpanElement>(null);
  const full = useRef<HTMLSpanElement>(null);
  const brief = useRef<HTMLSpanElement>(null);
  const [shown, setShown] = useState<string | null>(name);

  useLayoutEffect(() => {
    const slot = room.current;
    if (!slot || typeof ResizeObserver === 'undefined') {
      setShown(name);
      return;
    }
    const fit = () => {
      const width = slot.clientWidth;
      const fits = (el: HTMLElement | null) => (el?.offsetWidth ?? 0) <= width;
      setShown(fits(full.current) ? name : fits(brief.current) ? short : null);
    };
    // The pill's own size changes too, when the type family arrives.
    const observer = new ResizeObserver(fit);
    for (const el of [slot, full.current, brief.current]) if (el) observer.observe(el);
    fit();
    return () => observer.disconnect();
  }, [name, short]);

  const measure = `${platformPill} invisible absolute left-0 top-0 w-max`;
  return (
    <span ref={room} class="relative flex min-w-0 flex-1 items-center overflow-hidden">
      <span ref={full} class={measure} aria-hidden="true">
        <span class={pillText}>{name}</span>
      </span>
      <span ref={brief} class={measure} aria-hidden="true">
        <span class={pillText}>{short}</span>
      </span>
      {shown !== null && (
        <span data-testid="platform-pill" class={platformPill}>
          <span class={pillText}>{shown}</span>
        </span>
      )}
    </span>
  );
}
