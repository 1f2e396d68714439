// The tray's part of the session: its menu line and Start/Stop Tracking item show what the
// window shows, and a press there is a press of the window's own start/stop button, so that
// sign-in, the terms and the backend's answer apply the same way.
import type { NativeBridgeApi, TrayMenuReport } from '../bridge/native-bridge';
import type { ControllerState } from './controller';

/** The core's event for a press of the tray's Start/Stop Tracking item. */
export const TRAY_TOGGLE_EVENT = 'tray_toggle';

export interface TrayLinkController {
  getState(): ControllerState;
  subscribe(listener: (state: ControllerState) => void): () => void;
  onToggleTimer(): void;
}

export interface TrayLinkDeps {
  controller: TrayLinkController;
  bridge: Pick<NativeBridgeApi, 'updateTrayMenu' | 'requestAttention'>;
  /** Starts hearing the tray's presses; resolves to the function that stops it. */
  listenToggle: (handler: () => void) => Promise<() => void>;
}

export interface TrayLink {
  /** Settles once the presses are heard (or cannot be) and the first report is on its way. */
  ready: Promise<void>;
  stop(): void;
}

/** Whether the window's start/stop button takes a press in this state. */
export function toggleAccepted(state: ControllerState): boolean {
  return !state.toggleBusy;
}

const nameOf = (record: { name?: unknown } | null): string =>
  record && typeof record.name === 'string' ? record.name : '';

export function trayReport(state: ControllerState, hearsPresses: boolean): TrayMenuReport {
  return {
    tracking: state.isTracking,
    project: nameOf(state.selectedProject),
    task: nameOf(state.selectedTask),
    // An item whose press nobody would hear must not look as if it worked.
    canToggle: hearsPresses && toggleAccepted(state),
  };
}

/** The sign-in or consent dialog is in front of the start/stop button. */
function dialogInTheWay(state: ControllerState): boolean {
  return !state.currentUser || state.signInOpen || state.consentOpen;
}

const sameReport = (a: TrayMenuReport | null, b: TrayMenuReport): boolean =>
  a !== null &&
  a.tracking === b.tracking &&
  a.project === b.project &&
  a.task === b.task &&
  a.canToggle === b.canToggle;

export function startTrayLink({ controller, bridge, listenToggle }: TrayLinkDeps): TrayLink {
  let stopped = false;
  let hears = false;
  let sent: TrayMenuReport | null = null;
  // Reports go out one after another, so the tray ends with the newest.
  let sending: Promise<unknown> = Promise.resolve();
  // A press that started or stopped something whose outcome is still to come.
  let awaitingOutcome = false;
  let unlisten: (() => void) | null = null;
  let unsubscribe: (() => void) | null = null;

  const bringWindowForward = (): void => {
    void bridge.requestAttention().catch(() => undefined);
  };

  const report = (state: ControllerState): void => {
    if (stopped) return;
    const next = trayReport(state, hears);
    if (sameReport(sent, next)) return;
    sent = next;
    sending = sending.then(() => bridge.updateTrayMenu(next)).catch(() => undefined);
  };

  const onState = (state: ControllerState): void => {
    report(state);
    if (awaitingOutcome && !state.toggleBusy) {
      awaitingOutcome = false;
      // A refused start is told in the window (its banner): the user must see it there.
      if (state.startError !== '') bringWindowForward();
    }
  };

  const onPress = (): void => {
    if (stopped) return;
    const before = controller.getState();
    if (!toggleAccepted(before)) {
      // The press came while the button takes none (a start still on its way): the window
      // shows why, rather than the press vanishing.
      bringWindowForward();
      return;
    }
    controller.onToggleTimer();
    const after = controller.getState();
    // A stop always goes through; only a start can meet a dialog first.
    if (!before.isTracking && dialogInTheWay(after)) {
      bringWindowForward();
    } else if (after.toggleBusy) {
      awaitingOutcome = true;
    }
  };

  const ready = (async () => {
    try {
      const off = await listenToggle(onPress);
      if (stopped) off();
      else unlisten = off;
      hears = true;
    } catch {
      // Without the event the item stays disabled: a press there would do nothing.
    }
    if (stopped) return;
    unsubscribe = controller.subscribe(onState);
    report(controller.getState());
  })();

  return {
    ready,
    stop() {
      stopped = true;
      unlisten?.();
      unsubscribe?.();
    },
  };
}
