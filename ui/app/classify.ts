// Productivity classes of the frontmost application. All entries are lower case.

export type ProductivityCategory = 'PRODUCTIVE' | 'UNPRODUCTIVE' | 'NEUTRAL';

/** Matched as whole names; samples of these are never posted. */
export const ignoredApps: readonly string[] = [
  'crewloom-desktop-tracker',
  'crewloom_desktop_tracker',
  // This program's own window: its X11 class on Linux, its name on macOS.
  'pendula-tracker',
  'pendula_tracker',
  'pendula',
  'loginwindow',
  'windowserver',
  'dock',
  'controlcenter',
  'spotlight',
  'screensaverengine',
  'system settings',
  'system preferences',
];

/** Matched as substrings, before the unproductive list. */
export const productiveApps: readonly string[] = [
  'code',
  'cursor',
  'visual studio code',
  'terminal',
  'iterm2',
  'iterm',
  'figma',
  'postman',
  'xcode',
  'chrome',
  'google chrome',
  'safari',
  'arc',
  'tableplus',
  'slack',
  'notion',
  'linear',
  'intellij',
  'webstorm',
  'sublime',
  'warp',
];

/** Matched as substrings. */
export const unproductiveApps: readonly string[] = [
  'youtube',
  'netflix',
  'twitter',
  'x',
  'facebook',
  'instagram',
  'tiktok',
  'reddit',
  'steam',
  'spotify',
  'games',
];

/** The category of an application name, or null when the application is one never to post. */
export function classifyApp(appName: string): ProductivityCategory | null {
  const name = appName.toLowerCase().trim();
  if (ignoredApps.includes(name)) return null;
  if (productiveApps.some((entry) => name.includes(entry))) return 'PRODUCTIVE';
  if (unproductiveApps.some((entry) => name.includes(entry))) return 'UNPRODUCTIVE';
  return 'NEUTRAL';
}
