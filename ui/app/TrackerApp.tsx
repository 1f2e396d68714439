import { useEffect, useMemo, useState } from 'preact/hooks';
import { apiClient, defaultStore } from '../api/client';
import { offlineSync } from '../offline/offline-sync';
import { NativeBridge, preloadPlaceholder } from '../bridge/native-bridge';
import { hasShell, loadDeepLink, loadEvents } from '../bridge/shell';
import { isCallbackPath } from '../auth/callback';
import { startCallbackIntake, type IntakeSources } from '../auth/intake';
import { gateForController, type CallbackGate, type SwitchPrompt } from '../auth/link-gate';
import { storeSignInResult } from '../auth/stored-sign-in';
import type { SignInResult } from './records';
import {
  SessionController,
  type ControllerApi,
  type ControllerOfflineSync,
  type ControllerState,
} from './controller';
import {
  ActivityPanel as ActivityPanelView,
  HeaderBar as HeaderBarView,
  ProjectTaskPicker as ProjectTaskPickerView,
  TimerCard as TimerCardView,
  TodaySummary as TodaySummaryView,
  trackedTotal,
} from '../screens';
import { useLive } from '../screens/live';
import { pure } from './pure';
import type { LiveValue, StartErrorBannerProps, TodaySummaryProps } from './viewModels';
import { lazyView } from './lazyView';
import { entriesOfDay } from './today';
import { startTrayLink, toggleAccepted, TRAY_TOGGLE_EVENT } from './tray-link';

// The views whose props stay put while only the clock moves.
const HeaderBar = pure(HeaderBarView);
const ProjectTaskPicker = pure(ProjectTaskPickerView);
const ActivityPanel = pure(ActivityPanelView);
const TimerCard = pure(TimerCardView);
const TodaySummary = pure(TodaySummaryView);

/**
 * Nothing changed but the running clock and the core's counts, which only their own views
 * follow: both move every second while a session runs (the counts with every key).
 */
function onlyLiveValuesMoved(before: ControllerState, after: ControllerState): boolean {
  for (const key of Object.keys(after) as (keyof ControllerState)[]) {
    if (key !== 'elapsedSeconds' && key !== 'metrics' && before[key] !== after[key]) return false;
  }
  return true;
}

/**
 * Today's total with the running session in it. The total shows tenths of an hour, so the
 * summary is drawn again only when what it shows changes, not with every second. Nothing here
 * runs an effect per second either: an effect is scheduled for the next frame, and asking for
 * a frame every second keeps the engine's display timer running while nothing is drawn.
 */
function LiveTodaySummary({
  entries,
  clock,
}: {
  entries: TodaySummaryProps['entries'];
  clock: LiveValue<number>;
}) {
  const shown = useMemo(
    () => (seconds: number) => {
      const total = trackedTotal(entries, seconds);
      return `${total.hoursText} ${total.percent}`;
    },
    [entries],
  );
  useLive(clock, shown);
  return <TodaySummary entries={entries} currentElapsedSeconds={clock.get()} />;
}

// Screens and dialogs that are closed most of the time live in their own chunks, fetched in the
// background when the window first draws, so the main script stays small.
const SignInCallbackScreen = lazyView(
  async () => (await import('../auth/SignInCallbackScreen')).SignInCallbackScreen,
);
const LegalConsentDialog = lazyView(
  async () => (await import('../auth/LegalConsentDialog')).LegalConsentDialog,
);
const SignInDialog = lazyView(async () => (await import('../auth/SignInDialog')).SignInDialog);
const PreferencesDialog = lazyView(
  async () => (await import('../dialogs/PreferencesDialog')).PreferencesDialog,
);
// Shown only in desktop sessions that keep something from being measured.
const CapabilityNotice = lazyView(async () => (await import('../screens/CapabilityNotice')).CapabilityNotice);
const IdleDialog = lazyView(async () => (await import('../dialogs/IdleDialog')).IdleDialog);
const SwitchAccountDialog = lazyView(
  async () => (await import('../dialogs/SwitchAccountDialog')).SwitchAccountDialog,
);

// What each request shows about the backend reaches the queue once, for the page's life: the
// header's online state is "the backend answers", and a refused token holds every send.
apiClient.observe((seen) => {
  if (!seen.reached) offlineSync.noteReachability(false);
  else if (seen.status >= 200 && seen.status < 300) offlineSync.noteReachability(true);
  if (seen.reached && seen.auth) offlineSync.noteAuthExpired();
});

/** The controller wired to this page: its storage, timers, events, the shell when present. */
export function createPageController(): SessionController {
  const inShell = hasShell();
  return new SessionController({
    api: apiClient as unknown as ControllerApi,
    // The real queue has every durable path the controller uses (staging, pending stops, the
    // running offline session, the sign-in hold).
    offline: offlineSync as unknown as ControllerOfflineSync,
    bridge: NativeBridge,
    store: defaultStore(),
    windowEvents: window,
    documentEvents: document,
    isVisible: () => document.visibilityState === 'visible',
    themeTarget: document.documentElement.classList,
    pageAddress: window.location.href,
    subscribeScreenshotTick: inShell
      ? async (handler) => (await loadEvents()).listen('screenshot_tick', () => handler())
      : undefined,
  });
}

/**
 * Between the intake and the controller: a link goes the ordinary way while this window waits
 * for its own browser sign-in or nobody is signed in; otherwise the user is asked first.
 */
function createCallbackGate(controller: SessionController): CallbackGate {
  return gateForController(
    controller,
    // The link check's code is fetched with the first link that needs it.
    async (accessToken) =>
      (await import('../auth/session')).checkSignInLink(apiClient.getServerUrl(), accessToken),
    (result) => storeSignInResult(result),
  );
}

/** Where callback links come from; in a plain browser there is no such source. */
function pageIntakeSources(): IntakeSources {
  if (!hasShell()) return {};
  return {
    getStartupLinks: async () => (await loadDeepLink()).getCurrent(),
    onOpenUrl: async (handler) => (await loadDeepLink()).onOpenUrl(handler),
    onOAuthCallback: async (handler) =>
      (await loadEvents()).listen<unknown>('pendula-oauth-callback', ({ payload }) => handler(payload)),
  };
}

/** The session's sign-in expired while it runs: a notice beside the timer, not over it. */
function SignInNoticeBanner({ message, onSignIn }: { message: string; onSignIn: () => void }) {
  return (
    <div
      role="status"
      class="flex items-center justify-between gap-2 rounded-xl border border-amber-500/30 bg-amber-500/10 px-3 py-2 text-xs text-amber-700 dark:text-amber-200"
    >
      <span>{message}</span>
      <button
        type="button"
        class="shrink-0 rounded-lg bg-amber-500/20 px-2 py-1 font-semibold hover:bg-amber-500/30"
        onClick={onSignIn}
      >
        Sign In
      </button>
    </div>
  );
}

function StartErrorBanner({ message }: StartErrorBannerProps) {
  if (!message) return null;
  return (
    <div
      role="alert"
      class="rounded-xl border border-rose-500/30 bg-rose-500/10 px-3 py-2 text-xs text-rose-300"
    >
      {message}
    </div>
  );
}

export interface TrackerAppProps {
  /** A controller made elsewhere (tests); by default one wired to this page. */
  controller?: SessionController;
  intakeSources?: IntakeSources;
}

export function TrackerApp({ controller: given, intakeSources }: TrackerAppProps = {}) {
  const [controller] = useState(() => given ?? createPageController());
  const [state, setState] = useState<ControllerState>(() => controller.getState());
  const [gate] = useState(() => createCallbackGate(controller));
  const [switchPrompt, setSwitchPrompt] = useState<SwitchPrompt | null>(() => gate.getPrompt());
  const [capabilityNotice, setCapabilityNotice] = useState('');

  useEffect(() => {
    // Without the shell, captures are the stand-in picture: its code comes now, while the page
    // is surely online, like the chunks of the closed dialogs.
    if (!hasShell()) void preloadPlaceholder().catch(() => undefined);
    // What this desktop session lets the core measure is known from its start.
    else void NativeBridge.getCapabilityNotice().then(setCapabilityNotice);
    // The clock moves every second; its own views follow it (see `clock`), the window does not.
    const unsubscribe = controller.subscribe((next) =>
      setState((shown) => (onlyLiveValuesMoved(shown, next) ? shown : next)),
    );
    setState(controller.getState());
    const unsubscribeGate = gate.subscribe(setSwitchPrompt);
    const started = controller.start();
    const intake = startCallbackIntake(intakeSources ?? pageIntakeSources(), gate.offer);
    const tray = hasShell()
      ? startTrayLink({
          controller,
          bridge: NativeBridge,
          listenToggle: async (handler) => (await loadEvents()).listen(TRAY_TOGGLE_EVENT, () => handler()),
        })
      : null;
    // Events the core sent before our listeners existed were held back; now they may come.
    if (hasShell()) {
      void Promise.allSettled([started, intake.ready, tray?.ready]).then(async () => {
        try {
          (await loadEvents()).notifyListenersReady();
        } catch {
          // an older shell without held-back events
        }
      });
    }
    return () => {
      unsubscribe();
      unsubscribeGate();
      intake.stop();
      tray?.stop();
      controller.dispose();
    };
  }, [controller, gate]);

  // Every successful sign-in ends the wait for the browser's link.
  const signedIn = (result: SignInResult) => {
    gate.signedIn();
    controller.handleSignInSuccess(result);
  };
  const signedInByLink = (result: SignInResult) => {
    gate.signedIn();
    controller.handleCallbackSuccess(result);
  };

  const clock = useMemo<LiveValue<number>>(
    () => ({
      get: () => controller.getState().elapsedSeconds,
      subscribe: (listener) => controller.subscribe(() => listener()),
    }),
    [controller],
  );
  const liveMetrics = useMemo<LiveValue<ControllerState['metrics']>>(
    () => ({ get: () => controller.getState().metrics, subscribe: clock.subscribe }),
    [controller, clock],
  );
  const trackingClock = useMemo<LiveValue<number>>(
    () => ({
      get: () => (controller.getState().isTracking ? controller.getState().elapsedSeconds : 0),
      subscribe: clock.subscribe,
    }),
    [controller, clock],
  );
  const todaysEntries = useMemo(() => entriesOfDay(state.entries, state.today), [state.entries, state.today]);

  if (state.pendingCallbackUrl !== null) {
    return <SignInCallbackScreen callbackUrl={state.pendingCallbackUrl} onSuccess={signedInByLink} />;
  }
  if (isCallbackPath(window.location.pathname)) {
    return <SignInCallbackScreen onSuccess={signedIn} />;
  }

  const dark = state.theme === 'dark';
  return (
    <div class={`flex h-full flex-col ${dark ? 'bg-black text-white' : 'bg-slate-50 text-slate-900'}`}>
      <HeaderBar
        isPrivacyMode={state.isPrivacyMode}
        currentUser={state.currentUser}
        theme={state.theme}
        onOpenSettings={controller.openPreferences}
        onToggleTheme={controller.toggleTheme}
      />
      <div class="mx-auto flex w-full max-w-md flex-1 flex-col gap-3 overflow-y-auto p-4">
        {capabilityNotice ? <CapabilityNotice text={capabilityNotice} /> : null}
        <ProjectTaskPicker
          projects={state.projects}
          selectedProject={state.selectedProject}
          selectedTask={state.selectedTask}
          disabled={state.isTracking || state.toggleBusy}
          onSelect={controller.selectProject}
        />
        <StartErrorBanner message={state.startError} />
        {state.isTracking && state.currentUser && state.signInNotice ? (
          <SignInNoticeBanner message={state.signInNotice} onSignIn={controller.openSignIn} />
        ) : null}
        <TimerCard
          isTracking={state.isTracking}
          elapsedSeconds={state.elapsedSeconds}
          clock={clock}
          liveMetrics={liveMetrics}
          metrics={state.metrics}
          notes={state.notes}
          isBillable={state.isBillable}
          disabled={!toggleAccepted(state)}
          onToggleTimer={controller.onToggleTimer}
          onNotesChange={controller.setNotes}
          onBillableChange={controller.setBillable}
        />
        <ActivityPanel
          screenshotUrl={state.screenshotUrl}
          isBlurred={state.isPrivacyMode}
          activeWindow={state.activeWindow}
          onToggleBlur={controller.toggleBlur}
          onManualCapture={controller.manualCapture}
          makePreview={controller.makePreview}
        />
        <LiveTodaySummary entries={todaysEntries} clock={trackingClock} />
      </div>

      <SignInDialog
        isOpen={state.signInOpen || !state.currentUser}
        onSuccess={signedIn}
        notice={state.signInNotice}
        onDismiss={state.isTracking && state.currentUser ? controller.dismissSignIn : undefined}
        onBrowserSignInStarted={gate.browserSignInStarted}
      />
      <SwitchAccountDialog
        isOpen={switchPrompt !== null}
        account={switchPrompt?.account ?? null}
        onSignIn={() => void gate.accept()}
        onKeep={gate.refuse}
      />
      <IdleDialog
        isOpen={state.idleDialogOpen}
        idleMinutes={state.idleMinutes}
        onKeepTime={controller.keepIdleTime}
        onDiscardTime={controller.discardIdleTime}
      />
      <PreferencesDialog
        isOpen={state.preferencesOpen}
        onClose={controller.closePreferences}
        isPrivacyMode={state.isPrivacyMode}
        onTogglePrivacy={controller.setPrivacyMode}
        currentUser={state.currentUser}
        onLogout={controller.onLogout}
      />
      <LegalConsentDialog
        isOpen={state.consentOpen}
        onClose={controller.closeConsent}
        onAccept={controller.acceptLegalTerms}
      />
    </div>
  );
}
