// The backend records the window works with, as far as the UI layer reads them.
import type { ActiveWindowInfo, ActivityMetrics } from '../bridge/native-bridge';

export type { ActiveWindowInfo, ActivityMetrics };

export type Theme = 'dark' | 'light';

export interface UserRecord {
  fullName?: string;
  email?: string;
  termsAcceptedAt?: string | null;
  privacyAcceptedAt?: string | null;
  termsVersion?: string | null;
  needsLegalAcceptance?: boolean;
  [key: string]: unknown;
}

export interface Task {
  id: string;
  name: string;
  priority?: string;
  [key: string]: unknown;
}

export interface Project {
  id: string;
  name: string;
  code?: string;
  clientName?: string;
  tasks?: Task[];
  /** Minutes; 0 turns the periodic screenshots off, absent means 3. */
  screenshotIntervalMins?: number;
  blurScreenshots?: boolean;
  [key: string]: unknown;
}

export interface TimeEntry {
  id: string;
  startTime?: string;
  endTime?: string;
  durationSeconds?: number;
  isBillable?: boolean;
  notes?: string;
  project?: { name?: string; [key: string]: unknown } | null;
  task?: { name?: string; [key: string]: unknown } | null;
  [key: string]: unknown;
}

export interface ActiveTimer {
  id: string;
  elapsedSeconds?: number;
  notes?: string;
  isBillable?: boolean;
  project?: Project | null;
  task?: Task | null;
  [key: string]: unknown;
}

export interface SignInResult {
  token: string;
  user: UserRecord;
  activeOrganization?: { id: string; [key: string]: unknown } | null;
  [key: string]: unknown;
}

export const EMPTY_METRICS: Readonly<ActivityMetrics> = Object.freeze({
  is_tracking: false,
  elapsed_seconds: 0,
  idle_seconds: 0,
  mouse_events_count: 0,
  keyboard_events_count: 0,
  activity_score: 0,
});
