// Lazily loaded: the deep-link client (links the program was opened with, and new ones).
import { invoke } from './core';
import { listen, type UnlistenFn } from './event';

/** The pendula: links the program was opened with, or null when there were none. */
export async function getCurrent(): Promise<string[] | null> {
  const links = await invoke<unknown>('shell:startup_links');
  if (!Array.isArray(links)) return null;
  const urls = links.filter((link): link is string => typeof link === 'string');
  return urls.length > 0 ? urls : null;
}

/** Calls the handler with the raw URLs of each link handed to the running program. */
export async function onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listen<unknown>('shell:deep-link', ({ payload }) => {
    if (!Array.isArray(payload)) return;
    handler(payload.filter((link): link is string => typeof link === 'string'));
  });
}
