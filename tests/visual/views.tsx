// The window's views drawn with fixed inputs, so screenshots of them are the same on every run.
// The scene and theme come from the address: ?scene=main|ready|idle|preferences&theme=dark|light[&queue=offline].
import { render } from 'preact';
import { ActivityPanel, HeaderBar, ProjectTaskPicker, TimerCard, TodaySummary } from '../../ui/screens';
import { IdleDialog, PreferencesDialog, createLaunchAtLogin } from '../../ui/dialogs';
import { drawPlaceholderScreenshot } from '../../ui/bridge/placeholder';
import type { Project, TimeEntry } from '../../ui/app/records';
import type { QueueStatus as QueueStatusLike } from '../../ui/offline/offline-sync';

const params = new URLSearchParams(location.search);
const scene = params.get('scene') ?? 'main';
const theme = params.get('theme') === 'light' ? 'light' : 'dark';
document.documentElement.classList.add(theme);

const projects: Project[] = [
  {
    id: 'prj_website',
    name: 'Website Redesign',
    code: 'WEB-24',
    clientName: 'Northwind Traders',
    tasks: [
      { id: 'tsk_landing', name: 'Landing page', priority: 'high' },
      { id: 'tsk_pricing', name: 'Pricing page', priority: 'medium' },
    ],
  },
  { id: 'prj_mobile', name: 'Mobile App', code: 'MOB-7', clientName: 'Contoso', tasks: [] },
  {
    id: 'prj_internal',
    name: 'Internal Tooling',
    code: 'INT',
    clientName: '',
    tasks: [{ id: 'tsk_ci', name: 'Build pipeline', priority: 'low' }],
  },
];
const [website] = projects as [Project];

const entries: TimeEntry[] = [
  { id: 'e1', durationSeconds: 5400, notes: 'Hero section layout', project: { name: 'Website Redesign' }, isBillable: true },
  { id: 'e2', durationSeconds: 2700, notes: '', project: { name: 'Mobile App' }, isBillable: false },
  { id: 'e3', durationSeconds: 1260, isBillable: true },
];

// Records waiting for the network: two queued while online, or three while offline (&queue=offline).
const queued: QueueStatusLike =
  params.get('queue') === 'offline'
    ? { isOnline: false, pendingCount: 3, isSyncing: false }
    : { isOnline: true, pendingCount: 2, isSyncing: false };
const queue = {
  isOnline: () => queued.isOnline,
  getPendingCount: () => queued.pendingCount,
  subscribe(listener: (s: QueueStatusLike) => void) {
    listener(queued);
    return () => {};
  },
};

const preview = drawPlaceholderScreenshot(document.createElement('canvas'), false);
const server = { getServerUrl: () => 'https://api.pendula.example/api/v1', setServerUrl: () => {} };
const noop = () => {};

function Scene() {
  const dark = theme === 'dark';
  // "ready": signed in, nothing chosen, not tracking, no screenshot yet, nothing tracked today.
  const ready = scene === 'ready';
  return (
    <div class={`flex h-full flex-col ${dark ? 'bg-black text-white' : 'bg-slate-50 text-slate-900'}`}>
      <HeaderBar
        isPrivacyMode={scene === 'preferences'}
        currentUser={{ fullName: 'Ana Maria Lopez', email: 'ana.lopez@northwind.example' }}
        theme={theme}
        onOpenSettings={noop}
        onToggleTheme={noop}
        queue={queue}
        platform="Linux"
      />
      <div class="mx-auto flex w-full max-w-md flex-1 flex-col gap-3 overflow-y-auto p-4">
        <ProjectTaskPicker
          projects={projects}
          selectedProject={ready ? null : website}
          selectedTask={ready ? null : (website.tasks?.[0] ?? null)}
          disabled={false}
          onSelect={noop}
        />
        <TimerCard
          isTracking={!ready}
          elapsedSeconds={ready ? 0 : 5025}
          metrics={{
            is_tracking: true,
            elapsed_seconds: 5025,
            idle_seconds: 0,
            mouse_events_count: 214,
            keyboard_events_count: 1187,
            activity_score: 82,
          }}
          notes="Hero section responsive grid"
          isBillable
          onToggleTimer={noop}
          onNotesChange={noop}
          onBillableChange={noop}
        />
        <ActivityPanel
          screenshotUrl={ready ? null : preview}
          isBlurred={scene === 'preferences'}
          activeWindow={ready ? null : { app_name: 'Code', title: 'TimerCard.tsx — pendula-tracker', process_id: 4242 }}
          onToggleBlur={noop}
          onManualCapture={async () => ({ kind: "recorded" as const })}
        />
        <TodaySummary entries={ready ? [] : entries} currentElapsedSeconds={ready ? 0 : 5025} />
      </div>
      <IdleDialog isOpen={scene === 'idle'} idleMinutes={5} onKeepTime={noop} onDiscardTime={noop} />
      <PreferencesDialog
        isOpen={scene === 'preferences'}
        onClose={noop}
        isPrivacyMode
        onTogglePrivacy={noop}
        currentUser={{ fullName: 'Ana Maria Lopez', email: 'ana.lopez@northwind.example' }}
        onLogout={noop}
        server={server}
        loginItem={createLaunchAtLogin({ inShell: () => false })}
      />
    </div>
  );
}

render(<Scene />, document.getElementById('root') as HTMLElement);
document.documentElement.dataset.ready = 'true';
