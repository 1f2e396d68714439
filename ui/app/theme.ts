// The window's colour theme: one class on the document's root element, remembered locally.
import type { Theme } from './records';

const THEME_KEY = 'desktop_theme';

interface ThemeStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** The remembered theme; anything but "light" (or a store that cannot be read) is dark. */
export function readTheme(store: ThemeStore): Theme {
  try {
    return store.getItem(THEME_KEY) === 'light' ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

/** Remembers the theme and puts exactly its class on the target. */
export function applyThemeClass(
  store: ThemeStore,
  target: { add(name: string): void; remove(name: string): void } | undefined,
  theme: Theme,
): void {
  try {
    store.setItem(THEME_KEY, theme);
  } catch {
    // the theme still applies for this page
  }
  if (target) {
    target.remove(theme === 'dark' ? 'light' : 'dark');
    target.add(theme);
  }
}
