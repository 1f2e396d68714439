// What each main-window view receives from TrackerApp: values in, named handlers out.
// The views are pure; every decision behind a handler is the session controller's.
import type {
  ActiveWindowInfo,
  ActivityMetrics,
  Project,
  Task,
  Theme,
  TimeEntry,
  UserRecord,
} from './records';

/**
 * A value that moves on its own (the running clock). The one view that shows it reads it there,
 * so the rest of the window is not drawn again each time it moves.
 */
export interface LiveValue<T> {
  get(): T;
  /** `listener` is called after any change that may have moved the value. */
  subscribe(listener: () => void): () => void;
}

export type { ActiveWindowInfo, ActivityMetrics, Project, Task, Theme, TimeEntry, UserRecord };

export interface HeaderBarProps {
  isPrivacyMode: boolean;
  currentUser: UserRecord | null;
  /** "dark" when not given. */
  theme?: Theme;
  onOpenSettings: () => void;
  /** The theme button is shown only when this is given. */
  onToggleTheme?: () => void;
}

export interface TimerCardProps {
  isTracking: boolean;
  /** Whole seconds. */
  elapsedSeconds: number;
  /**
   * Where the running clock can be read as it moves; when given, its digits are the only part
   * of the card drawn each second (and `elapsedSeconds` is only their first value).
   */
  clock?: LiveValue<number>;
  /** The same for the counts: when given, `metrics` is only their first value. */
  liveMetrics?: LiveValue<ActivityMetrics>;
  metrics: ActivityMetrics;
  notes: string;
  isBillable: boolean;
  /** The start/stop button takes no presses (a start or stop is on its way). */
  disabled?: boolean;
  onToggleTimer: () => void;
  /** Called with the whole new text, unchanged. */
  onNotesChange: (notes: string) => void;
  /** Called with the new flag. */
  onBillableChange: (isBillable: boolean) => void;
}

export interface ProjectTaskPickerProps {
  projects: Project[];
  selectedProject: Project | null;
  selectedTask: Task | null;
  disabled: boolean;
  /** A project row gives (project, null); a task row gives (its project, the task). */
  onSelect: (project: Project | null, task: Task | null) => void;
}

export interface TodaySummaryProps {
  entries: TimeEntry[];
  /** The running session's seconds while tracking, else 0. */
  currentElapsedSeconds: number;
}

export interface ActivityPanelProps {
  /** Data URL of the last screenshot, or null (then no preview box). */
  screenshotUrl: string | null;
  isBlurred: boolean;
  activeWindow: ActiveWindowInfo | null;
  onToggleBlur: () => void;
  /** Settles with what came of the capture; it never rejects. */
  onManualCapture: () => Promise<CaptureOutcome>;
  /**
   * A copy of the capture cut to the preview box (device pixels) by someone who can do it
   * cheaper than the page; null, or no such helper, and the panel cuts its own.
   */
  makePreview?: (url: string, width: number, height: number) => Promise<string | null>;
}

/**
 * What one capture came to: sent or queued with the session (`recorded`), only shown because
 * no session runs (`previewed`), not kept because its session ended meanwhile (`dropped`), not
 * asked for because the project takes none (`skipped`), or `failed`, with the reason to show.
 */
export type CaptureOutcome =
  { kind: 'recorded' | 'previewed' | 'dropped' | 'skipped' } | { kind: 'failed'; reason: string };

export interface IdleDialogProps {
  isOpen: boolean;
  /** Whole minutes named in the text. */
  idleMinutes: number;
  onKeepTime: () => void;
  onDiscardTime: () => void;
}

export interface PreferencesDialogProps {
  isOpen: boolean;
  onClose: () => void;
  isPrivacyMode: boolean;
  /** Called with the new flag at once, without waiting for "Save Preferences". */
  onTogglePrivacy: (isPrivacyMode: boolean) => void;
  currentUser: UserRecord | null;
  onLogout: () => void;
}

/** The start-error banner between the picker and the timer card; shown only for a non-empty text. */
export interface StartErrorBannerProps {
  message: string;
}
