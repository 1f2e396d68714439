import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import { OfflineSync, type QueueStatus } from '../offline/offline-sync';
import { MemoryStore } from '../api/client';
import { EMPTY_METRICS, type Project, type TimeEntry } from '../app/records';
import { ActivityPanel, HeaderBar, ProjectTaskPicker, TimerCard, TodaySummary } from '.';
import { formatElapsed, platformName, trackedTotal, userInitials } from './format';
import { SNAPSHOT_NOTICE_MS } from './ActivityPanel';
import { CapabilityNotice } from './CapabilityNotice';
import type { CaptureOutcome } from '../app/viewModels';

afterEach(cleanup);

/** The text of the tooltip that describes a control. */
function tipOf(el: Element | null): string | null {
  const id = el?.getAttribute('aria-describedby');
  return id ? (document.getElementById(id)?.textContent ?? null) : null;
}

describe('userInitials', () => {
  it.each([
    ['ana maria lopez', 'AL'],
    ['Ana (Contractor) Lopez', 'AL'],
    ['ana', 'AN'],
    ['  Ana   Lopez  ', 'AL'],
    ['(Contractor)', 'U'],
    ['  (Contractor)  ', 'U'],
    ['Ana (Contractor)', 'AN'],
    ['Ana (unclosed Lopez', 'AL'],
    ['', 'U'],
    [undefined, 'U'],
    [null, 'U'],
  ])('%j gives %s', (name, initials) => {
    expect(userInitials(name)).toBe(initials);
  });

  it('draws the initials in the header avatar, U without a user', () => {
    const { rerender } = render(
      <HeaderBar
        isPrivacyMode={false}
        currentUser={{ fullName: 'ana maria lopez' }}
        onOpenSettings={() => {}}
      />,
    );
    expect(screen.getByTestId('user-initials').textContent).toBe('AL');
    rerender(<HeaderBar isPrivacyMode={false} currentUser={null} onOpenSettings={() => {}} />);
    expect(screen.getByTestId('user-initials').textContent).toBe('U');
  });
});

describe('elapsed time', () => {
  it.each([
    [0, '00:00:00'],
    [59, '00:00:59'],
    [3599, '00:59:59'],
    [3600, '01:00:00'],
    [90061, '25:01:01'],
    [360000, '100:00:00'],
  ])('%d s shows %s on the timer card', (seconds, text) => {
    expect(formatElapsed(seconds)).toBe(text);
    render(
      <TimerCard
        isTracking
        elapsedSeconds={seconds}
        metrics={EMPTY_METRICS}
        notes=""
        isBillable
        onToggleTimer={() => {}}
        onNotesChange={() => {}}
        onBillableChange={() => {}}
      />,
    );
    expect(screen.getByTestId('elapsed').textContent).toBe(text);
  });
});

describe('TimerCard', () => {
  const metrics = { ...EMPTY_METRICS, activity_score: 82, mouse_events_count: 17, keyboard_events_count: 25 };
  const handlers = () => ({ onToggleTimer: vi.fn(), onNotesChange: vi.fn(), onBillableChange: vi.fn() });

  it.each([
    [true, 'Active Work Session', 'Stop tracking', true],
    [false, 'Ready to Track', 'Start tracking', false],
  ])('tracking=%s reads %s, names its button %s', (isTracking, label, buttonName, pillShown) => {
    render(
      <TimerCard
        isTracking={isTracking}
        elapsedSeconds={5}
        metrics={metrics}
        notes=""
        isBillable
        {...handlers()}
      />,
    );
    expect(screen.getByText(label)).toBeTruthy();
    expect(screen.getByRole('button', { name: buttonName })).toBeTruthy();
    expect(screen.queryByText('82% Active') !== null).toBe(pillShown);
    expect(screen.getByTestId('inputs-logged').textContent).toBe('42 inputs logged');
  });

  it('passes notes unchanged, flips billable, and ignores presses while disabled', () => {
    const h = handlers();
    const { rerender } = render(
      <TimerCard isTracking={false} elapsedSeconds={0} metrics={metrics} notes="" isBillable {...h} />,
    );
    fireEvent.input(screen.getByPlaceholderText('What deliverable are you working on?'), {
      target: { value: '  hero section  ' },
    });
    expect(h.onNotesChange).toHaveBeenLastCalledWith('  hero section  ');

    fireEvent.click(screen.getByRole('button', { name: 'Billable Work' }));
    expect(h.onBillableChange).toHaveBeenLastCalledWith(false);
    rerender(
      <TimerCard
        isTracking={false}
        elapsedSeconds={0}
        metrics={metrics}
        notes=""
        isBillable={false}
        {...h}
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Non-Billable' }));
    expect(h.onBillableChange).toHaveBeenLastCalledWith(true);

    fireEvent.click(screen.getByTestId('timer-toggle'));
    expect(h.onToggleTimer).toHaveBeenCalledTimes(1);
    rerender(
      <TimerCard
        isTracking={false}
        elapsedSeconds={0}
        metrics={metrics}
        notes=""
        isBillable
        disabled
        {...h}
      />,
    );
    fireEvent.click(screen.getByTestId('timer-toggle'));
    expect(h.onToggleTimer).toHaveBeenCalledTimes(1);
  });
});

describe('TodaySummary', () => {
  const entry = (
    id: string,
    durationSeconds: number | undefined,
    extra: Partial<TimeEntry> = {},
  ): TimeEntry => ({
    id,
    durationSeconds,
    ...extra,
  });

  it.each([
    { entries: [entry('a', 4 * 3600)], running: 0, hours: '4.0 hrs ', percent: 50 },
    { entries: [entry('a', 3 * 3600)], running: 3600, hours: '4.0 hrs ', percent: 50 },
    { entries: [entry('a', 9 * 3600)], running: 0, hours: '9.0 hrs ', percent: 100 },
    { entries: [entry('a', undefined), entry('b', 1800)], running: 0, hours: '0.5 hrs ', percent: 6 },
    { entries: [], running: 0, hours: '0.0 hrs ', percent: 0 },
  ])('totals $hours at $percent %', ({ entries, running, hours, percent }) => {
    render(<TodaySummary entries={entries} currentElapsedSeconds={running} />);
    expect(screen.getByTestId('total-hours').textContent).toBe(hours);
    expect(screen.getByTestId('percent-completed').textContent).toBe(`${percent}% completed`);
    expect(screen.getByTestId('progress-fill').style.width).toBe(`${percent}%`);
    expect(screen.queryByTestId('entries') !== null).toBe(entries.length > 0);
  });

  it('lists the first four of five entries while all five count, with the fallbacks', () => {
    const entries = [
      entry('e1', 3600, { notes: 'Hero section', project: { name: 'Website' }, isBillable: true }),
      entry('e2', 1800, { project: { name: 'Mobile App' }, isBillable: false }),
      entry('e3', 900, {}),
      entry('e4', 5400, { notes: 'Review', isBillable: true }),
      entry('e5', 7200, { notes: 'Fifth entry' }),
    ];
    render(<TodaySummary entries={entries} currentElapsedSeconds={0} />);
    const rows = within(screen.getByTestId('entries')).getAllByRole('listitem');
    expect(rows.map((r) => r.textContent)).toEqual([
      'Hero sectionWebsite·  Billable1.00h',
      'Mobile AppMobile App0.50h',
      'Work SessionGeneral Project0.25h',
      'ReviewGeneral Project·  Billable1.50h',
    ]);
    expect(screen.queryByText('Fifth entry')).toBeNull();
    expect(screen.getByTestId('total-hours').textContent).toBe(`${trackedTotal(entries, 0).hoursText} hrs `);
    expect(trackedTotal(entries, 0).seconds).toBe(18900);
  });
});

describe('HeaderBar connectivity badge', () => {
  function fakeQueue(initial: QueueStatus) {
    let listener: ((s: QueueStatus) => void) | undefined;
    let unsubscribed = 0;
    return {
      queue: {
        isOnline: () => initial.isOnline,
        getPendingCount: () => initial.pendingCount,
        subscribe(l: (s: QueueStatus) => void) {
          listener = l;
          l(initial);
          return () => {
            unsubscribed += 1;
            listener = undefined;
          };
        },
      },
      push: (s: QueueStatus) => act(() => listener?.(s)),
      unsubscribed: () => unsubscribed,
    };
  }

  it.each([
    [{ isOnline: false, pendingCount: 3, isSyncing: false }, 'Offline (3)', /^Working in Offline Mode\./],
    [{ isOnline: false, pendingCount: 0, isSyncing: false }, 'Offline', /^Working in Offline Mode\./],
    [{ isOnline: false, pendingCount: 2, isSyncing: true }, 'Offline (2)', /^Working in Offline Mode\./],
    [{ isOnline: true, pendingCount: 7, isSyncing: true }, 'Syncing...', /^Syncing offline proof-of-work/],
    [{ isOnline: true, pendingCount: 0, isSyncing: true }, 'Syncing...', /^Syncing offline proof-of-work/],
    [{ isOnline: true, pendingCount: 4, isSyncing: false }, '4 queued', /^4 records buffered locally$/],
    [{ isOnline: true, pendingCount: 0, isSyncing: false }, null, null],
  ])('%j shows %s', (status, text, tip) => {
    const q = fakeQueue({ isOnline: true, pendingCount: 0, isSyncing: false });
    render(<HeaderBar isPrivacyMode={false} currentUser={null} onOpenSettings={() => {}} queue={q.queue} />);
    expect(screen.queryByTestId('connectivity-badge')).toBeNull();
    q.push(status);
    const badge = screen.queryByTestId('connectivity-badge');
    expect(badge?.textContent ?? null).toBe(text);
    if (tip) expect(tipOf(badge)).toMatch(tip);
  });

  it('follows a real queue from first showing and lets go when removed', () => {
    const store = new MemoryStore();
    let online = false;
    const sync = new OfflineSync({ store, isOnline: () => online, logger: { log() {}, warn() {} } });
    const subscribe = vi.spyOn(sync, 'subscribe');
    const { unmount } = render(
      <HeaderBar isPrivacyMode={false} currentUser={null} onOpenSettings={() => {}} queue={sync} />,
    );
    expect(screen.getByTestId('connectivity-badge').textContent).toBe('Offline');
    act(() => sync.queueActivity({ timeEntryId: 't', activities: [], queuedAt: 1 } as never));
    expect(screen.getByTestId('connectivity-badge').textContent).toBe('Offline (1)');
    online = true;
    act(() => {
      window.dispatchEvent(new Event('online'));
    });
    expect(screen.getByTestId('connectivity-badge').textContent).toBe('1 queued');
    expect(subscribe).toHaveBeenCalledTimes(1);
    const unsubscribe = subscribe.mock.results[0]?.value as () => void;
    expect(typeof unsubscribe).toBe('function');
    act(() => unmount());
    // After removal a queue change reaches nobody: the header's listener is gone.
    const listeners = (sync as unknown as { listeners: Set<unknown> }).listeners;
    expect(listeners.size).toBe(0);
  });
});

describe('HeaderBar controls', () => {
  it.each([
    ['dark' as const, 'Switch to Light Theme'],
    ['light' as const, 'Switch to Dark Theme'],
    [undefined, 'Switch to Light Theme'],
  ])('theme %s names its button %s; privacy badge and preferences', (theme, tip) => {
    const onToggleTheme = vi.fn();
    const onOpenSettings = vi.fn();
    const { rerender } = render(
      <HeaderBar
        isPrivacyMode
        currentUser={{ fullName: 'Ana Lopez' }}
        theme={theme}
        onOpenSettings={onOpenSettings}
        onToggleTheme={onToggleTheme}
        platform="Linux"
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: tip }));
    expect(onToggleTheme).toHaveBeenCalledTimes(1);
    expect(screen.getByTestId('privacy-badge').textContent).toBe('Blur');
    expect(tipOf(screen.getByTestId('privacy-badge'))).toBe('Privacy Blur Active');
    fireEvent.click(screen.getByRole('button', { name: 'Open Preferences' }));
    expect(onOpenSettings).toHaveBeenCalledTimes(1);
    expect(screen.getByTestId('platform-pill').textContent).toBe('Linux');
    expect(screen.getByAltText('Pendula').getAttribute('src')).toBe('/logo.png');

    rerender(
      <HeaderBar isPrivacyMode={false} currentUser={null} theme={theme} onOpenSettings={onOpenSettings} />,
    );
    expect(screen.queryByTestId('privacy-badge')).toBeNull();
    expect(screen.queryByRole('button', { name: tip })).toBeNull();
  });

  it.each([
    [{ platform: 'MacIntel' }, 'macOS'],
    [{ userAgentData: { platform: 'macOS' } }, 'macOS'],
    [{ platform: 'Linux x86_64' }, 'Linux'],
    [{ userAgentData: { platform: 'Linux' }, platform: 'Linux x86_64' }, 'Linux'],
    [{ platform: 'Win32' }, 'Windows'],
    [{ platform: '', userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' }, 'Linux'],
    [{ platform: 'Plan9' }, 'Plan9'],
  ])('platform %j is named %s', (source, name) => {
    expect(platformName(source)).toBe(name);
  });
});

describe('ProjectTaskPicker', () => {
  const projects: Project[] = [
    {
      id: 'p1',
      name: 'Website Redesign',
      code: 'WEB',
      clientName: 'Acme',
      tasks: [
        { id: 't1', name: 'Landing page', priority: 'high' },
        { id: 't2', name: 'Pricing page', priority: 'low' },
      ],
    },
    { id: 'p2', name: 'Internal', code: 'INT', clientName: '', tasks: [] },
  ];
  const [web, internal] = projects as [Project, Project];

  it.each([
    [null, null, 'Select a Project...', 'No project selected'],
    [web, null, 'Website Redesign', 'WEB · Acme'],
    [internal, null, 'Internal', 'INT · General'],
    [web, web.tasks![0]!, 'Website Redesign', 'Landing page'],
  ])('selection %# shows its two lines', (project, task, first, second) => {
    render(
      <ProjectTaskPicker
        projects={projects}
        selectedProject={project}
        selectedTask={task}
        disabled={false}
        onSelect={() => {}}
      />,
    );
    expect(screen.getByTestId('picker-button').textContent).toBe(first + second);
  });

  it('opens, lists projects and tasks, selects, and closes on outside press or a second press', () => {
    const onSelect = vi.fn();
    render(
      <ProjectTaskPicker
        projects={projects}
        selectedProject={web}
        selectedTask={null}
        disabled={false}
        onSelect={onSelect}
      />,
    );
    const button = screen.getByTestId('picker-button');
    expect(screen.queryByRole('listbox')).toBeNull();

    fireEvent.click(button);
    const list = screen.getByRole('listbox');
    expect(button.getAttribute('aria-expanded')).toBe('true');
    expect(
      within(list)
        .getAllByRole('option')
        .map((o) => o.textContent),
    ).toEqual(['Website RedesignAcme', 'Landing pagehigh', 'Pricing pagelow', 'Internal']);
    expect(
      within(list).getByRole('option', { name: 'Website Redesign Acme' }).getAttribute('aria-selected'),
    ).toBe('true');
    fireEvent.click(screen.getByTestId('picker-backdrop'));
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(onSelect).not.toHaveBeenCalled();

    fireEvent.click(button);
    fireEvent.click(button);
    expect(screen.queryByRole('listbox')).toBeNull();

    fireEvent.click(button);
    fireEvent.click(screen.getByRole('option', { name: /Pricing page/ }));
    expect(onSelect).toHaveBeenLastCalledWith(web, web.tasks![1]);
    expect(screen.queryByRole('listbox')).toBeNull();

    fireEvent.click(button);
    fireEvent.click(screen.getByRole('option', { name: /^Internal/ }));
    expect(onSelect).toHaveBeenLastCalledWith(internal, null);
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('marks the selected task, and stays shut while disabled', () => {
    const onSelect = vi.fn();
    const { rerender } = render(
      <ProjectTaskPicker
        projects={projects}
        selectedProject={web}
        selectedTask={web.tasks![0]!}
        disabled={false}
        onSelect={onSelect}
      />,
    );
    fireEvent.click(screen.getByTestId('picker-button'));
    const options = screen.getAllByRole('option');
    expect(options.map((o) => o.getAttribute('aria-selected'))).toEqual(['false', 'true', 'false', 'false']);
    fireEvent.click(screen.getByTestId('picker-backdrop'));

    rerender(
      <ProjectTaskPicker
        projects={projects}
        selectedProject={web}
        selectedTask={null}
        disabled
        onSelect={onSelect}
      />,
    );
    fireEvent.click(screen.getByTestId('picker-button'));
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(onSelect).not.toHaveBeenCalled();
  });

  it('closes a list left open when it becomes disabled, and takes no choice from it', () => {
    const onSelect = vi.fn();
    const picker = (disabled: boolean) => (
      <ProjectTaskPicker
        projects={projects}
        selectedProject={web}
        selectedTask={null}
        disabled={disabled}
        onSelect={onSelect}
      />
    );
    const { rerender } = render(picker(false));
    fireEvent.click(screen.getByTestId('picker-button'));
    const stale = screen.getByRole('option', { name: /^Internal/ });
    rerender(picker(true)); // a session started with the list open
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.click(stale);
    expect(onSelect).not.toHaveBeenCalled();
    rerender(picker(false)); // the session stopped: the list stays shut until pressed
    expect(screen.queryByRole('listbox')).toBeNull();
  });
});

describe('ActivityPanel', () => {
  it.each([
    [null, 'Detecting Active Window...', 'Desktop Session'],
    [{ app_name: 'Code', title: '', process_id: 1 }, 'Code', 'Desktop Session'],
    [
      { app_name: 'Firefox', title: 'Docs — Mozilla Firefox', process_id: 2 },
      'Firefox',
      'Docs — Mozilla Firefox',
    ],
  ])('window %j shows %s / %s', (activeWindow, app, title) => {
    render(
      <ActivityPanel
        screenshotUrl={null}
        isBlurred={false}
        activeWindow={activeWindow}
        onToggleBlur={() => {}}
        onManualCapture={async () => ({ kind: 'recorded' as const })}
      />,
    );
    expect(screen.getByTestId('active-app').textContent).toBe(app);
    expect(screen.getByTestId('active-title').textContent).toBe(title);
  });

  it('shows the preview and its blur switch only with a screenshot', () => {
    const onToggleBlur = vi.fn();
    const onManualCapture = vi.fn(async () => ({ kind: 'recorded' as const }));
    const props = { activeWindow: null, onToggleBlur, onManualCapture };
    const { rerender } = render(<ActivityPanel screenshotUrl={null} isBlurred {...props} />);
    expect(screen.queryByAltText('Screen capture preview')).toBeNull();
    expect(screen.queryByText('Blur: On')).toBeNull();
    const snapshot = screen.getByRole('button', { name: 'Snapshot' });
    expect(tipOf(snapshot)).toBe('Capture instant screen snapshot');
    fireEvent.click(snapshot);
    expect(onManualCapture).toHaveBeenCalledTimes(1);

    const url = 'data:image/jpeg;base64,AAAA';
    rerender(<ActivityPanel screenshotUrl={url} isBlurred {...props} />);
    const image = screen.getByAltText('Screen capture preview');
    expect(image.getAttribute('src')).toBe(url);
    expect(image.className).toMatch(/\bblur-md\b/);
    fireEvent.click(screen.getByRole('button', { name: 'Blur: On' }));
    expect(onToggleBlur).toHaveBeenCalledTimes(1);

    rerender(<ActivityPanel screenshotUrl={url} isBlurred={false} {...props} />);
    expect(screen.getByAltText('Screen capture preview').className).not.toMatch(/\bblur-md\b/);
    expect(screen.getByRole('button', { name: 'Blur: Off' })).toBeTruthy();
  });
});

describe('ActivityPanel snapshot notice', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  /** A capture that settles when the test says so. */
  function pendingCapture() {
    let settle: (outcome: CaptureOutcome | Error) => void = () => {};
    const onManualCapture = vi.fn(
      () =>
        new Promise<CaptureOutcome>((resolve, reject) => {
          settle = (outcome) => (outcome instanceof Error ? reject(outcome) : resolve(outcome));
        }),
    );
    return { onManualCapture, settle: (outcome: CaptureOutcome | Error) => act(async () => settle(outcome)) };
  }

  function panel(onManualCapture: () => Promise<CaptureOutcome>) {
    return render(
      <ActivityPanel
        screenshotUrl={null}
        isBlurred={false}
        activeWindow={null}
        onToggleBlur={() => {}}
        onManualCapture={onManualCapture}
      />,
    );
  }

  const snapshotButton = () => screen.getByRole('button', { name: 'Snapshot' }) as HTMLButtonElement;
  const said = () => ({
    status: screen.getByRole('status').textContent,
    alert: screen.queryByRole('alert')?.textContent ?? '',
  });

  it.each<[string, CaptureOutcome | Error, { status: string; alert: string }]>([
    ['recorded', { kind: 'recorded' }, { status: 'Snapshot captured', alert: '' }],
    ['previewed', { kind: 'previewed' }, { status: 'Snapshot captured', alert: '' }],
    ['dropped', { kind: 'dropped' }, { status: 'No snapshot kept: the session had ended', alert: '' }],
    ['skipped', { kind: 'skipped' }, { status: 'No snapshot taken: this project takes none', alert: '' }],
    [
      'failed',
      { kind: 'failed', reason: 'no display' },
      { status: '', alert: 'Snapshot failed: no display' },
    ],
    ['rejected', new Error('bridge gone'), { status: '', alert: 'Snapshot failed: bridge gone' }],
  ])('%s: says so beside the button, then lets it go', async (_name, outcome, expected) => {
    vi.useFakeTimers();
    const capture = pendingCapture();
    panel(capture.onManualCapture);
    expect(said()).toEqual({ status: '', alert: '' });
    fireEvent.click(snapshotButton());
    await capture.settle(outcome);
    expect(said()).toEqual(expected);
    await act(async () => {
      vi.advanceTimersByTime(SNAPSHOT_NOTICE_MS - 1);
    });
    expect(said()).toEqual(expected);
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(said()).toEqual({ status: '', alert: '' });
  });

  it('is busy while a capture runs, so a second press takes no second picture', async () => {
    const capture = pendingCapture();
    panel(capture.onManualCapture);
    act(() => {
      // Both before the panel has drawn its busy state.
      snapshotButton().click();
      snapshotButton().click();
    });
    expect(snapshotButton().disabled).toBe(true);
    expect(snapshotButton().getAttribute('aria-busy')).toBe('true');
    fireEvent.click(snapshotButton());
    expect(capture.onManualCapture).toHaveBeenCalledTimes(1);
    await capture.settle({ kind: 'recorded' });
    expect(snapshotButton().disabled).toBe(false);
    expect(snapshotButton().getAttribute('aria-busy')).toBe('false');
    fireEvent.click(snapshotButton());
    expect(capture.onManualCapture).toHaveBeenCalledTimes(2);
  });

  it('a new press replaces the last notice, which then keeps its full time', async () => {
    vi.useFakeTimers();
    const capture = pendingCapture();
    panel(capture.onManualCapture);
    fireEvent.click(snapshotButton());
    await capture.settle({ kind: 'failed', reason: 'no display' });
    await act(async () => {
      vi.advanceTimersByTime(3000);
    });
    fireEvent.click(snapshotButton());
    expect(said()).toEqual({ status: '', alert: '' }); // the old word goes with the new press
    await capture.settle({ kind: 'recorded' });
    expect(said()).toEqual({ status: 'Snapshot captured', alert: '' });
    await act(async () => {
      vi.advanceTimersByTime(SNAPSHOT_NOTICE_MS - 1);
    });
    expect(said().status).toBe('Snapshot captured');
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(said().status).toBe('');
  });

  it('a capture that settles after the panel is gone changes nothing and starts no timer', async () => {
    vi.useFakeTimers();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const capture = pendingCapture();
    const { unmount } = panel(capture.onManualCapture);
    fireEvent.click(snapshotButton());
    unmount();
    const timers = vi.spyOn(globalThis, 'setTimeout');
    await capture.settle({ kind: 'recorded' });
    expect(timers.mock.calls.filter(([, ms]) => ms === SNAPSHOT_NOTICE_MS)).toEqual([]);
    expect(errors).not.toHaveBeenCalled();
    errors.mockRestore();
  });
});

describe('CapabilityNotice', () => {
  it("shows the session's line as a status until dismissed, and nothing when all is measured", () => {
    const line = 'Partly measured: input counts (only X11 applications).';
    const { container, rerender } = render(<CapabilityNotice text="" />);
    expect(container.textContent).toBe('');
    rerender(<CapabilityNotice text={line} />);
    expect(screen.getByRole('status').textContent).toContain(line);
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByTestId('capability-notice')).toBeNull();
  });
});
