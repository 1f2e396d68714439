// When focus moves as a dialog opens and closes. The window is rendered with Preact's own
// render and plain DOM events rather than through testing-library, whose act() runs every
// pending effect and timer-driven flush at once and would hide a frame of lag.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { SignInDialog } from '../auth/SignInDialog';
import { createLaunchAtLogin } from './launch-at-login';
import { IdleDialog } from './IdleDialog';
import { PreferencesDialog, type ServerSetting } from './PreferencesDialog';

const server: ServerSetting = {
  getServerUrl: () => 'https://api.example.test/api/v1',
  setServerUrl: () => {},
};

/** The dialogs in the order the window draws them, each opened from a button behind it. */
function Window() {
  const [preferences, setPreferences] = useState(false);
  const [idle, setIdle] = useState(false);
  const [signedIn, setSignedIn] = useState(true);
  return (
    <div>
      <button type="button" onClick={() => setPreferences(true)}>
        Open Preferences
      </button>
      <button type="button" onClick={() => setIdle(true)}>
        Pretend to be away
      </button>
      <SignInDialog isOpen={!signedIn} onSuccess={() => setSignedIn(true)} />
      <IdleDialog isOpen={idle} idleMinutes={5} onKeepTime={() => setIdle(false)} onDiscardTime={() => {}} />
      <PreferencesDialog
        isOpen={preferences}
        onClose={() => setPreferences(false)}
        isPrivacyMode={false}
        onTogglePrivacy={() => {}}
        currentUser={{ fullName: 'Ana Lopez', email: 'ana@example.test' }}
        onLogout={() => {
          // as the controller does: one update closes the preferences and asks for a sign-in
          setPreferences(false);
          setSignedIn(false);
        }}
        server={server}
        loginItem={createLaunchAtLogin({ inShell: () => false })}
      />
    </div>
  );
}

let host: HTMLElement;

beforeEach(() => {
  host = document.createElement('div');
  document.body.appendChild(host);
  render(<Window />, host);
});

afterEach(() => {
  render(null, host);
  host.remove();
});

/**
 * Lets the render that a state change queued (a microtask) run, and nothing after it: no timer
 * and no animation frame has fired when this resolves, so the browser has not painted since.
 */
function committed(): Promise<void> {
  return new Promise((resolve) => queueMicrotask(resolve));
}

function button(name: string): HTMLButtonElement {
  const found = Array.from(host.querySelectorAll('button')).find(
    (b) => (b.getAttribute('aria-label') ?? b.textContent ?? '').trim() === name,
  );
  if (!found) throw new Error(`no button "${name}"`);
  return found;
}

function focusedName(): string {
  const el = document.activeElement as HTMLElement | null;
  if (!el || el === document.body) return '(nothing)';
  return (el.getAttribute('aria-label') ?? el.getAttribute('name') ?? el.textContent ?? '').trim();
}

function pressEscape() {
  (document.activeElement ?? document.body).dispatchEvent(
    new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }),
  );
}

const dialog = (label: string) => host.querySelector(`[aria-labelledby="${label}"]`);

describe('focus and the dialogs, in the commit that shows or hides them', () => {
  it('the preferences take focus as they appear and hand it back to the opener as they go', async () => {
    const opener = button('Open Preferences');
    opener.focus();
    opener.click();
    await committed();
    expect(dialog('preferences-title')).not.toBeNull();
    expect(focusedName()).toBe('Close');

    pressEscape();
    await committed();
    expect(dialog('preferences-title')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('the idle question puts focus on "Keep Time" at once and returns it on the answer', async () => {
    const opener = button('Pretend to be away');
    opener.focus();
    opener.click();
    await committed();
    expect(focusedName()).toBe('Keep Time');

    button('Keep Time').click();
    await committed();
    expect(dialog('idle-title')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('signing out from the preferences leaves focus in the sign-in dialog, not behind it', async () => {
    const opener = button('Open Preferences');
    opener.focus();
    opener.click();
    await committed();
    button('Log Out / Switch User').click();
    await committed();
    expect(dialog('preferences-title')).toBeNull();
    expect(dialog('signin-title')).not.toBeNull();
    expect(document.activeElement).toBe(host.querySelector('input[name="email"]'));
  });
});
