// Page side of the message protocol spoken with the shell's relay script (see PROTOCOL.md).
// Kept free of imports so the lazily loaded client modules stay small.

export const SHELL_MARK = 'data-pendula-shell';

export interface RelayReply {
  pendula: 'reply';
  id: string;
  ok: boolean;
  json?: string;
  error?: string;
}

export interface RelayEvent {
  pendula: 'event';
  event: string;
  json?: string;
}

export function hasShell(): boolean {
  return typeof document !== 'undefined' && document.documentElement.hasAttribute(SHELL_MARK);
}

export class ShellUnavailableError extends Error {
  constructor() {
    super('The native shell is not available (no command bridge in this page)');
    this.name = 'ShellUnavailableError';
  }
}

/** Messages that reach the page from its own window only: the relay shares the window, iframes do not. */
export function isFromOwnWindow(event: MessageEvent): boolean {
  return event.source === window;
}

export function parseJsonText(text: string | undefined): unknown {
  if (text === undefined || text === '') return null;
  return JSON.parse(text);
}
