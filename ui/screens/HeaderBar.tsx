import { useEffect, useState } from 'preact/hooks';
import { Moon, RefreshCw, Settings, Shield, Sun, Wifi, WifiOff } from 'lucide-preact';
import { offlineSync, type QueueStatus } from '../offline/offline-sync';
import type { HeaderBarProps } from '../app/viewModels';
import { platformName, userInitials } from './format';
import { briefMotion, briefMotionStyle, focusRing, secondaryText } from './theme';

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
      <span
        data-testid="connectivity-badge"
        title={OFFLINE_TIP}
        class={`${pill} animate-pulse border-amber-500/40 bg-amber-500/10 text-amber-600 dark:text-amber-400 ${briefMotion}`}
        style={briefMotionStyle}
      >
        <WifiOff size={12} aria-hidden="true" />
        {status.pendingCount > 0 ? `Offline (${status.pendingCount})` : 'Offline'}
      </span>
    );
  }
  if (status.isSyncing) {
    return (
      <span
        data-testid="connectivity-badge"
        title="Syncing offline proof-of-work records to cloud backend..."
        class={`${pill} border-blue-500/40 bg-blue-500/10 text-blue-600 dark:text-blue-400`}
      >
        <RefreshCw size={12} class={`animate-spin ${briefMotion}`} aria-hidden="true" />
        Syncing...
      </span>
    );
  }
  if (status.pendingCount > 0) {
    return (
      <span
        data-testid="connectivity-badge"
        title={`${status.pendingCount} records buffered locally`}
        class={`${pill} border-emerald-500/40 bg-emerald-500/10 text-emerald-600 dark:text-emerald-400`}
      >
        <Wifi size={12} aria-hidden="true" />
        {`${status.pendingCount} queued`}
      </span>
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
      <div class="flex min-w-0 items-center gap-2 overflow-hidden">
        <WindowDots />
        <span class="h-5 w-px shrink-0 bg-slate-200 max-[380px]:hidden dark:bg-zinc-800" aria-hidden="true" />
        <div class="flex min-w-0 items-center gap-1">
          <img src="/logo.png" alt="Pendula" width={16} height={16} class="h-4 w-4 rounded" />
          <span class="shrink-0 text-sm font-bold tracking-tight">Pendula</span>
          <span
            data-testid="platform-pill"
            class={`shrink-0 whitespace-nowrap rounded-full border border-slate-200 px-1.5 py-px text-[9px] font-semibold dark:border-zinc-800 ${secondaryText}`}
          >
            {platform ?? platformName()}
          </span>
        </div>
      </div>
      <div class="flex shrink-0 items-center gap-1">
        <ConnectivityBadge status={status} />
        {onToggleTheme && (
          <button
            type="button"
            title={themeTip}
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
        )}
        {isPrivacyMode && (
          <span
            title="Privacy Blur Active"
            class={`${pill} border-emerald-500/40 bg-emerald-500/10 text-emerald-600 dark:text-emerald-400`}
          >
            <Shield size={11} aria-hidden="true" />
            Blur
          </span>
        )}
        <button
          type="button"
          title="Open Preferences"
          aria-label="Open Preferences"
          onClick={onOpenSettings}
          class={`${iconButton} gap-1 py-0.5 pl-0.5 pr-1 hover:bg-slate-100 dark:hover:bg-zinc-900`}
        >
          <span
            data-testid="user-initials"
            class="flex h-6 w-6 items-center justify-center rounded-full bg-black text-[10px] font-extrabold text-white dark:bg-white dark:text-black"
          >
            {userInitials(currentUser?.fullName)}
          </span>
          <Settings size={14} class={secondaryText} aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}
