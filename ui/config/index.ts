import type { BuildSettings } from './build-settings';

declare const __PENDULA_BUILD_SETTINGS__: BuildSettings;

/** Build settings baked in by Vite from config/settings.json (PENDULA_API_BASE overrides the API base). */
export const buildSettings: Readonly<BuildSettings> = Object.freeze({ ...__PENDULA_BUILD_SETTINGS__ });

export const defaultApiBase: string = buildSettings.defaultApiBase;

export type { BuildSettings };
