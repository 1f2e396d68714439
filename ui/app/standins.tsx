// Plain stand-ins for the main-window views, so the window works end to end until the real
// views replace them. They render the essential texts and controls and nothing more.
import type {
  ActivityPanelProps,
  HeaderBarProps,
  IdleDialogProps,
  PreferencesDialogProps,
  ProjectTaskPickerProps,
  TimerCardProps,
  TodaySummaryProps,
} from './viewModels';

const pad = (n: number) => String(n).padStart(2, '0');
const clock = (s: number) =>
  `${pad(Math.floor(s / 3600))}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;

export function HeaderBar({
  isPrivacyMode,
  currentUser,
  theme = 'dark',
  onOpenSettings,
  onToggleTheme,
}: HeaderBarProps) {
  return (
    <header class="flex h-14 items-center justify-between border-b border-slate-800 px-4">
      <span class="font-bold">Pendula</span>
      <div class="flex items-center gap-2 text-xs">
        {onToggleTheme && (
          <button type="button" onClick={onToggleTheme}>
            {theme === 'dark' ? 'Switch to Light Theme' : 'Switch to Dark Theme'}
          </button>
        )}
        {isPrivacyMode && <span title="Privacy Blur Active">Blur</span>}
        <button type="button" title="Open Preferences" aria-label="Open Preferences" onClick={onOpenSettings}>
          {currentUser?.fullName ?? 'U'}
        </button>
      </div>
    </header>
  );
}

export function ProjectTaskPicker({
  projects,
  selectedProject,
  selectedTask,
  disabled,
  onSelect,
}: ProjectTaskPickerProps) {
  return (
    <label class="block text-xs">
      Assigned Project &amp; Task
      <span class="block font-bold">{selectedProject?.name ?? 'Select a Project...'}</span>
      {selectedTask && <span class="block">{selectedTask.name}</span>}
      <select
        class="mt-1 block w-full bg-slate-900"
        disabled={disabled}
        value={selectedProject ? `${selectedProject.id}|${selectedTask?.id ?? ''}` : ''}
        onChange={(event) => {
          const [projectId, taskId] = (event.currentTarget as HTMLSelectElement).value.split('|');
          const project = projects.find((p) => String(p.id) === projectId) ?? null;
          const task = project?.tasks?.find((t) => String(t.id) === taskId) ?? null;
          onSelect(project, task);
        }}
      >
        {!selectedProject && <option value="">Select a Project...</option>}
        {projects.flatMap((project) => [
          <option key={project.id} value={`${project.id}|`}>
            {project.name}
          </option>,
          ...(project.tasks ?? []).map((task) => (
            <option key={`${project.id}|${task.id}`} value={`${project.id}|${task.id}`}>
              {project.name} / {task.name}
            </option>
          )),
        ])}
      </select>
    </label>
  );
}

export function TimerCard(props: TimerCardProps) {
  const { isTracking, elapsedSeconds, metrics, notes, isBillable, disabled } = props;
  return (
    <section class="rounded-xl border border-slate-800 p-4">
      <p class="text-xs uppercase">{isTracking ? 'Active Work Session' : 'Ready to Track'}</p>
      {isTracking && <p class="text-xs">{metrics.activity_score}% Active</p>}
      <p class="font-mono text-3xl" data-testid="elapsed">
        {clock(elapsedSeconds)}
      </p>
      <button
        type="button"
        data-testid="timer-toggle"
        aria-label={isTracking ? 'Stop tracking' : 'Start tracking'}
        disabled={disabled}
        onClick={props.onToggleTimer}
      >
        {isTracking ? 'Stop' : 'Start'}
      </button>
      <input
        class="block w-full bg-slate-900"
        placeholder="What deliverable are you working on?"
        value={notes}
        onInput={(event) => props.onNotesChange((event.currentTarget as HTMLInputElement).value)}
      />
      <button type="button" onClick={() => props.onBillableChange(!isBillable)}>
        {isBillable ? 'Billable Work' : 'Non-Billable'}
      </button>
      <span class="text-xs">{metrics.mouse_events_count + metrics.keyboard_events_count} inputs logged</span>
    </section>
  );
}

export function ActivityPanel({
  screenshotUrl,
  isBlurred,
  activeWindow,
  onToggleBlur,
  onManualCapture,
}: ActivityPanelProps) {
  return (
    <section class="text-xs">
      <span>Active Application</span>
      <button type="button" title="Capture instant screen snapshot" onClick={onManualCapture}>
        Snapshot
      </button>
      <p>{activeWindow?.app_name || 'Detecting Active Window...'}</p>
      <p>{activeWindow?.title || 'Desktop Session'}</p>
      {screenshotUrl && (
        <div>
          <img src={screenshotUrl} alt="Screen capture preview" class="w-full" />
          <button type="button" onClick={onToggleBlur}>
            {isBlurred ? 'Blur: On' : 'Blur: Off'}
          </button>
        </div>
      )}
    </section>
  );
}

export function TodaySummary({ entries, currentElapsedSeconds }: TodaySummaryProps) {
  const total = entries.reduce((sum, entry) => sum + (entry.durationSeconds ?? 0), 0) + currentElapsedSeconds;
  return (
    <section class="text-xs">
      <p>Today's Tracked Time {(total / 3600).toFixed(1)} hrs</p>
      <ul data-testid="entries">
        {entries.slice(0, 4).map((entry) => (
          <li key={entry.id}>
            {entry.notes || entry.project?.name || 'Work Session'}{' '}
            {((entry.durationSeconds ?? 0) / 3600).toFixed(2)}h
          </li>
        ))}
      </ul>
    </section>
  );
}

export function IdleDialog({ isOpen, idleMinutes, onKeepTime, onDiscardTime }: IdleDialogProps) {
  if (!isOpen) return null;
  return (
    <div role="dialog" class="fixed inset-0 bg-black/80">
      <p>Idle Time Detected</p>
      <p>You have been away for {idleMinutes} minutes.</p>
      <button type="button" onClick={onDiscardTime}>
        Discard
      </button>
      <button type="button" onClick={onKeepTime}>
        Keep Time
      </button>
    </div>
  );
}

export function PreferencesDialog({
  isOpen,
  onClose,
  isPrivacyMode,
  onTogglePrivacy,
  currentUser,
  onLogout,
}: PreferencesDialogProps) {
  if (!isOpen) return null;
  return (
    <div role="dialog" class="fixed inset-0 bg-black/80">
      <p>Desktop Preferences</p>
      <p>{currentUser?.fullName}</p>
      <button type="button" title="Log Out / Switch User" onClick={onLogout}>
        Log Out
      </button>
      <label>
        <input
          type="checkbox"
          checked={isPrivacyMode}
          onChange={(event) => onTogglePrivacy((event.currentTarget as HTMLInputElement).checked)}
        />
        Privacy Blur Mode
      </label>
      <button type="button" onClick={onClose}>
        Save Preferences
      </button>
    </div>
  );
}
