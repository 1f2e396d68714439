// Lazily loaded: subscribing to events that the core emits through the relay.
import { hasShell, isFromOwnWindow, parseJsonText, ShellUnavailableError, type RelayEvent } from './relay';
import { invoke } from './core';

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type EventCallback<T> = (event: ShellEvent<T>) => void;
export type UnlistenFn = () => void;

/** Starts delivering the named event; the returned function stops it. Listening is the page's own bookkeeping. */
export async function listen<T = unknown>(name: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  if (!hasShell()) throw new ShellUnavailableError();
  const onMessage = (message: MessageEvent): void => {
    if (!isFromOwnWindow(message)) return;
    const data = message.data as Partial<RelayEvent> | null;
    if (!data || typeof data !== 'object' || data.pendula !== 'event' || data.event !== name) return;
    let payload: T;
    try {
      payload = parseJsonText(data.json) as T;
    } catch {
      return; // a malformed payload is not this listener's problem to crash on
    }
    handler({ event: name, payload });
  };
  window.addEventListener('message', onMessage);
  return () => window.removeEventListener('message', onMessage);
}

/** Tells the shell that the page's listeners are in place, so it flushes the events it held back. */
export async function notifyListenersReady(): Promise<void> {
  await invoke('shell:listeners_ready');
}
