// Whether the program starts with the desktop session. Inside the native shell the core owns the
// answer (on Linux an XDG autostart entry); in a plain browser there is nothing to register, so
// the switch is only remembered for as long as the page lives.
import { hasShell, loadCore } from '../bridge/shell';

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface LaunchAtLogin {
  /** The last known state, for drawing before the core has answered. */
  current(): boolean;
  /** The real state: the core's answer in the shell, else the remembered switch. */
  read(): Promise<boolean>;
  /** Registers or removes the login item; resolves with the state now in force. */
  write(enabled: boolean): Promise<boolean>;
}

export interface LaunchAtLoginOptions {
  inShell?: () => boolean;
  invoke?: Invoke;
  logger?: Pick<Console, 'warn'>;
}

export function createLaunchAtLogin(options: LaunchAtLoginOptions = {}): LaunchAtLogin {
  const inShell = options.inShell ?? hasShell;
  const invoke: Invoke = options.invoke ?? (async (cmd, args) => (await loadCore()).invoke(cmd, args));
  const logger = options.logger ?? console;
  // On until the core says otherwise, and for every fresh page in a plain browser.
  let state = true;

  return {
    current: () => state,
    async read() {
      if (!inShell()) return state;
      try {
        const reply = await invoke('get_launch_at_login');
        if (typeof reply === 'boolean') state = reply;
      } catch (error) {
        logger.warn('Launch at login: could not read the login item:', error);
      }
      return state;
    },
    async write(enabled) {
      if (!inShell()) {
        state = enabled;
        return state;
      }
      try {
        await invoke('set_launch_at_login', { enabled });
        state = enabled;
      } catch (error) {
        // The switch falls back to what is really registered rather than claim a change.
        logger.warn('Launch at login: could not change the login item:', error);
        try {
          const reply = await invoke('get_launch_at_login');
          if (typeof reply === 'boolean') state = reply;
        } catch {
          // keep the last known state
        }
      }
      return state;
    },
  };
}

export const launchAtLogin: LaunchAtLogin = createLaunchAtLogin();
