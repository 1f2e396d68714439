// Reading the loosely typed values that come from the backend, the store and the page.
import type { RecordId } from '../api/client';
import type { KeyValueStore } from './controller-parts';
import type { Project, UserRecord } from './records';

/** The start of a temporary identifier: the session runs without a backend entry. */
export const OFFLINE_ID_PREFIX = 'offline_session_';
/** A project's screenshot interval when it names none. */
export const DEFAULT_INTERVAL_MINS = 3;

/** The local-store keys the controller reads and writes. */
export const STORE = {
  token: 'auth_token',
  user: 'auth_user',
  org: 'auth_org',
} as const;

export function nonEmpty(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

export function asObject(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
}

export function errorMessage(error: unknown): string | undefined {
  if (error instanceof Error) return nonEmpty(error.message);
  return nonEmpty(asObject(error)?.message);
}

export function identifier(value: unknown): string | undefined {
  if (typeof value === 'string' && value !== '') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return undefined;
}

/** A project or task identifier as the backend gave it (number or string), for sending back. */
export function recordId(value: unknown): RecordId | undefined {
  if (typeof value === 'string' && value !== '') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  return undefined;
}

export function isTempId(id: string | null | undefined): id is string {
  return typeof id === 'string' && id.startsWith(OFFLINE_ID_PREFIX);
}

/** The interval of a project as the randomized check reads it: a number, else 3 minutes. */
export function intervalMins(project: Project | null): number {
  const mins = project?.screenshotIntervalMins;
  return typeof mins === 'number' && Number.isFinite(mins) ? mins : DEFAULT_INTERVAL_MINS;
}

export function readUser(store: KeyValueStore): UserRecord | null {
  try {
    const text = store.getItem(STORE.user);
    if (!text) return null;
    return asObject(JSON.parse(text)) as UserRecord | null;
  } catch {
    return null;
  }
}

/**
 * Which account a user record is: its e-mail address (what the user signs in with, present in
 * every sign-in's record), else its id; unknown without either.
 */
export function accountOf(user: UserRecord | null): string | null | undefined {
  if (!user) return null;
  const email = typeof user.email === 'string' ? user.email.trim().toLowerCase() : '';
  if (email) return `email:${email}`;
  const id = identifier(user.id);
  return id ? `id:${id}` : undefined;
}

export function isCallbackAddress(address: string | undefined): boolean {
  if (!address) return false;
  try {
    return new URL(address).pathname.startsWith('/auth/callback');
  } catch {
    return false;
  }
}

/** Two flat records with the same fields holding the same values. */
export function sameFields(a: object, b: object): boolean {
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = Object.keys(x);
  return keys.length === Object.keys(y).length && keys.every((k) => Object.is(x[k], y[k]));
}
