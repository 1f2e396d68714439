// The only doors to the shell's client modules. Each is a separate chunk, fetched the first
// time it is needed, so a page running in a plain browser never pays for them.
export const loadCore = () => import('./core');
export const loadEvents = () => import('./event');
export const loadDeepLink = () => import('./deep-link');

export { hasShell, SHELL_MARK } from './relay';
