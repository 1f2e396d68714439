import { useEffect, useState } from 'preact/hooks';
import { Bell, Check, LogOut, Server, Shield, X } from 'lucide-preact';
import { Tip } from '../screens/Tip';
import { pillText } from '../screens/theme';
import { apiClient } from '../api/client';
import type { PreferencesDialogProps } from '../app/viewModels';
import { useModalFocus } from './focus';
import { launchAtLogin as pageLaunchAtLogin, type LaunchAtLogin } from './launch-at-login';
import { dialogCard, dialogFocus, dialogOverlay, primaryButton } from './look';

export const PLACEHOLDER_NAME = 'Pendula User';
export const PLACEHOLDER_INITIALS = 'PU';
export const PLACEHOLDER_EMAIL = 'user@example.com';

/** The first character of every blank-separated piece, case and count kept ("ana maria lopez" → "aml"). */
export function preferencesInitials(fullName: string | null | undefined): string {
  if (!fullName) return PLACEHOLDER_INITIALS;
  const initials = fullName
    .split(' ')
    .map((piece) => piece.charAt(0))
    .join('');
  return initials || PLACEHOLDER_INITIALS;
}

export type ServerSetting = Pick<typeof apiClient, 'getServerUrl' | 'setServerUrl'>;

export interface PreferencesDialogViewProps extends PreferencesDialogProps {
  /** Where the server address is read and saved; the page's backend client by default. */
  server?: ServerSetting;
  /** The login item behind the launch switch; the page's own by default. */
  loginItem?: LaunchAtLogin;
}

export function PreferencesDialog({
  isOpen,
  onClose,
  isPrivacyMode,
  onTogglePrivacy,
  currentUser,
  onLogout,
  server = apiClient,
  loginItem = pageLaunchAtLogin,
}: PreferencesDialogViewProps) {
  const [serverText, setServerText] = useState(() => server.getServerUrl());
  const [launch, setLaunch] = useState(() => loginItem.current());
  const cardRef = useModalFocus<HTMLDivElement>(isOpen, onClose);

  // Every opening starts from what is stored, so edits that were never saved are gone.
  useEffect(() => {
    if (!isOpen) return;
    setServerText(server.getServerUrl());
    setLaunch(loginItem.current());
    let live = true;
    void loginItem.read().then((state) => live && setLaunch(state));
    return () => {
      live = false;
    };
  }, [isOpen, server, loginItem]);

  if (!isOpen) return null;

  const hasName = typeof currentUser?.fullName === 'string' && currentUser.fullName.trim() !== '';
  const name = hasName ? (currentUser?.fullName as string) : PLACEHOLDER_NAME;
  const initials = hasName ? preferencesInitials(currentUser?.fullName) : PLACEHOLDER_INITIALS;
  const email = currentUser?.email || PLACEHOLDER_EMAIL;

  const save = (event: Event) => {
    event.preventDefault();
    const trimmed = serverText.trim();
    if (trimmed) server.setServerUrl(trimmed);
    onClose();
  };

  const changeLaunch = (enabled: boolean) => {
    setLaunch(enabled);
    void loginItem.write(enabled).then(setLaunch);
  };

  const checkbox = `h-4 w-4 shrink-0 cursor-pointer accent-indigo-500 ${dialogFocus}`;
  const row = 'flex items-center gap-3 rounded-xl border border-slate-700/70 bg-slate-950/50 p-3';

  return (
    <div class={dialogOverlay} data-testid="preferences-overlay">
      <div
        ref={cardRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby="preferences-title"
        tabIndex={-1}
        class={`${dialogCard} max-w-[24rem]`}
      >
        <form onSubmit={save} class="flex flex-col gap-3">
          <div class="flex items-center justify-between">
            <h2 id="preferences-title" class="text-base font-bold">
              Desktop Preferences
            </h2>
            <Tip text="Close">
              <button
                type="button"
                aria-label="Close"
                onClick={onClose}
                class={`flex h-7 w-7 items-center justify-center rounded-lg text-slate-400 hover:bg-slate-800 hover:text-white ${dialogFocus}`}
              >
                <X size={16} aria-hidden="true" />
              </button>
            </Tip>
          </div>

          <div class={row}>
            <span
              data-testid="preferences-initials"
              class="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg bg-indigo-600 text-xs font-bold"
            >
              <span class={pillText}>{initials}</span>
            </span>
            <span class="flex min-w-0 flex-1 flex-col">
              <span class="truncate text-sm font-semibold">{name}</span>
              <span class="truncate text-[11px] text-slate-400">{email}</span>
            </span>
            <Tip text="Log Out / Switch User">
              <button
                type="button"
                aria-label="Log Out / Switch User"
                onClick={onLogout}
                class={`flex h-8 w-8 shrink-0 items-center justify-center rounded-lg text-rose-400 hover:bg-rose-500/10 ${dialogFocus}`}
              >
                <LogOut size={16} aria-hidden="true" />
              </button>
            </Tip>
          </div>

          <label class={`${row} cursor-pointer`}>
            <Shield size={18} class="shrink-0 text-emerald-400" aria-hidden="true" />
            <span class="flex min-w-0 flex-1 flex-col">
              <span class="text-xs font-semibold">Privacy Blur Mode</span>
              <span class="text-[11px] text-slate-400">Blur screenshots on local capture</span>
            </span>
            <input
              type="checkbox"
              checked={isPrivacyMode}
              onChange={(event) => onTogglePrivacy((event.currentTarget as HTMLInputElement).checked)}
              class={checkbox}
            />
          </label>

          <div class="flex flex-col gap-1.5">
            <label
              for="preferences-server"
              class="flex items-center gap-1.5 text-xs font-semibold text-slate-300"
            >
              <Server size={13} class="text-slate-400" aria-hidden="true" />
              Backend Server URL
            </label>
            <input
              id="preferences-server"
              type="text"
              spellcheck={false}
              autocomplete="off"
              value={serverText}
              onInput={(event) => setServerText((event.currentTarget as HTMLInputElement).value)}
              class="h-9 rounded-xl border border-slate-700 bg-slate-950 px-3 font-mono text-xs text-white outline-none focus:border-indigo-500 focus-visible:ring-2 focus-visible:ring-indigo-500/40"
            />
          </div>

          <label class={`${row} cursor-pointer`}>
            <Bell size={18} class="shrink-0 text-slate-400" aria-hidden="true" />
            <span class="min-w-0 flex-1 text-xs font-semibold">Launch automatically on system login</span>
            <input
              type="checkbox"
              checked={launch}
              onChange={(event) => changeLaunch((event.currentTarget as HTMLInputElement).checked)}
              class={checkbox}
            />
          </label>

          <button type="submit" class={`${primaryButton} w-full`}>
            <Check size={14} aria-hidden="true" />
            Save Preferences
          </button>
        </form>
      </div>
    </div>
  );
}
