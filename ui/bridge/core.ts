// Lazily loaded: invoking a command of the native core through the relay.
import { hasShell, isFromOwnWindow, parseJsonText, ShellUnavailableError, type RelayReply } from './relay';

type Pending = { resolve: (value: unknown) => void; reject: (error: Error) => void };

const pending = new Map<string, Pending>();
let counter = 0;
let listening = false;

function onMessage(event: MessageEvent): void {
  if (!isFromOwnWindow(event)) return;
  const data = event.data as Partial<RelayReply> | null;
  if (!data || typeof data !== 'object' || data.pendula !== 'reply' || data.id === undefined) return;
  const id = String(data.id);
  const entry = pending.get(id);
  if (!entry) return;
  pending.delete(id);
  if (data.ok === true) {
    try {
      entry.resolve(parseJsonText(data.json));
    } catch (error) {
      entry.reject(error instanceof Error ? error : new Error(String(error)));
    }
  } else {
    entry.reject(new Error(typeof data.error === 'string' ? data.error : 'Command failed'));
  }
}

function ensureListening(): void {
  if (listening) return;
  window.addEventListener('message', onMessage);
  listening = true;
}

/**
 * Calls a command of the core (or a shell request such as "shell:startup_links") and resolves
 * with the parsed JSON reply. Rejects at once when the page runs outside the shell.
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!hasShell()) return Promise.reject(new ShellUnavailableError());
  ensureListening();
  counter += 1;
  const id = `${Date.now().toString(36)}-${counter}`;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    window.postMessage({ pendula: 'invoke', id, cmd, args }, '*');
  });
}
