// The screens drawn alone in a page, for browser tests that measure them. A test imports this
// module into the page (importIntoPage) and calls the functions below from page.evaluate.
import '../../assets/styles.css';
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { ActivityPanel, HeaderBar, TimerCard } from '.';
import { LegalConsentDialog } from '../auth/LegalConsentDialog';
import { EMPTY_METRICS } from '../app/records';
import type { QueueStatus } from '../offline/offline-sync';

const root = () => document.getElementById('root') as HTMLElement;
const noop = () => {};

export interface HeaderScene {
  status: QueueStatus;
  themeButton: boolean;
  privacy: boolean;
  platform: string;
  theme: 'dark' | 'light';
}

/** The header alone, as wide as the window, with the badges the scene asks for. */
export function showHeader(scene: HeaderScene): void {
  document.documentElement.className = scene.theme;
  const queue = {
    isOnline: () => scene.status.isOnline,
    getPendingCount: () => scene.status.pendingCount,
    subscribe(listener: (s: QueueStatus) => void) {
      listener(scene.status);
      return noop;
    },
  };
  render(null, root());
  render(
    <HeaderBar
      isPrivacyMode={scene.privacy}
      currentUser={{ fullName: 'Ana Maria Lopez' }}
      theme={scene.theme}
      onOpenSettings={noop}
      onToggleTheme={scene.themeButton ? noop : undefined}
      queue={queue}
      platform={scene.platform}
    />,
    root(),
  );
}

let openConsent: (open: boolean) => void = noop;

function TimerScene() {
  const [tracking, setTracking] = useState(false);
  const [consent, setConsent] = useState(false);
  openConsent = setConsent;
  return (
    <div class="flex h-full flex-col bg-black p-4 text-white">
      <TimerCard
        isTracking={tracking}
        elapsedSeconds={tracking ? 61 : 0}
        metrics={EMPTY_METRICS}
        notes=""
        isBillable
        onToggleTimer={() => setTracking((t) => !t)}
        onNotesChange={noop}
        onBillableChange={noop}
      />
      <LegalConsentDialog isOpen={consent} onClose={() => setConsent(false)} onAccept={async () => {}} />
    </div>
  );
}

/** The timer card, whose button starts and stops at once, and the consent dialog, closed. */
export function showTimer(): void {
  document.documentElement.className = 'dark';
  render(null, root());
  render(<TimerScene />, root());
}

/** Opens the consent dialog over the timer card without touching the pointer or the keys. */
export function showConsent(): void {
  openConsent(true);
}

/** Every screen with a small pill: the header with all its badges, a running timer, the panel. */
export function showPills(theme: 'dark' | 'light'): void {
  document.documentElement.className = theme;
  showHeader({
    status: { isOnline: false, pendingCount: 3, isSyncing: false },
    themeButton: true,
    privacy: true,
    platform: 'Linux',
    theme,
  });
  const more = document.createElement('div');
  more.id = 'more';
  document.body.append(more);
  render(
    <div class="flex flex-col gap-3 p-4">
      <TimerCard
        isTracking
        elapsedSeconds={61}
        metrics={{ ...EMPTY_METRICS, activity_score: 82 }}
        notes=""
        isBillable
        onToggleTimer={noop}
        onNotesChange={noop}
        onBillableChange={noop}
      />
      <ActivityPanel
        screenshotUrl="data:image/gif;base64,R0lGODlhAQABAAAAACw="
        isBlurred
        activeWindow={null}
        onToggleBlur={noop}
        onManualCapture={async () => ({ kind: 'recorded' })}
      />
    </div>,
    more,
  );
}

/**
 * A picture drawn here: `width` × `height`, grey, with a green band over its top `band` share
 * and a red left half below it, as a JPEG data URL.
 */
export function testPicture(width: number, height: number, band = 0): string {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const pen = canvas.getContext('2d')!;
  pen.fillStyle = '#808080';
  pen.fillRect(0, 0, width, height);
  pen.fillStyle = '#ff0000';
  pen.fillRect(0, 0, width / 2, height);
  pen.fillStyle = '#00ff00';
  pen.fillRect(0, 0, width, height * band);
  return canvas.toDataURL('image/jpeg', 0.95);
}

/** The activity panel alone, as wide as the window, previewing `url`. */
export function showPreview(url: string): void {
  render(null, root());
  render(
    <div class="p-4">
      <ActivityPanel
        screenshotUrl={url}
        isBlurred={false}
        activeWindow={null}
        onToggleBlur={noop}
        onManualCapture={async () => ({ kind: 'recorded' })}
      />
    </div>,
    root(),
  );
}
