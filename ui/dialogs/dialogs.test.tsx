import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { ApiClient, MemoryStore, STORE_KEYS } from '../api/client';
import { HeaderBar } from '../screens';
import { IdleDialog } from './IdleDialog';
import { createLaunchAtLogin, type Invoke } from './launch-at-login';
import {
  PLACEHOLDER_INITIALS,
  PLACEHOLDER_NAME,
  PLACEHOLDER_EMAIL,
  PreferencesDialog,
  preferencesInitials,
} from './PreferencesDialog';
import type { UserRecord } from '../app/records';

afterEach(cleanup);

const quiet = { warn() {} };
const browserLogin = () => createLaunchAtLogin({ inShell: () => false });

function client(stored = 'https://api.example.test/api/v1') {
  const store = new MemoryStore();
  store.setItem(STORE_KEYS.serverUrl, stored);
  const api = new ApiClient({ store, fetch: () => Promise.reject(new Error('offline')), logger: quiet });
  api.setServerUrl(stored);
  return { api, store };
}

/** The dialog as the window uses it: opened and closed by its parent, privacy held above it. */
function Harness(props: {
  api: ApiClient;
  loginItem: ReturnType<typeof createLaunchAtLogin>;
  user?: UserRecord | null;
  onLogout?: () => void;
}) {
  const [open, setOpen] = useState(true);
  const [privacy, setPrivacy] = useState(true);
  return (
    <div>
      <HeaderBar
        isPrivacyMode={privacy}
        currentUser={props.user ?? null}
        onOpenSettings={() => setOpen(true)}
      />
      <PreferencesDialog
        isOpen={open}
        onClose={() => setOpen(false)}
        isPrivacyMode={privacy}
        onTogglePrivacy={setPrivacy}
        currentUser={props.user ?? { fullName: 'ana maria lopez', email: 'ana@example.test' }}
        onLogout={props.onLogout ?? (() => {})}
        server={props.api}
        loginItem={props.loginItem}
      />
    </div>
  );
}

const serverField = () => screen.getByLabelText('Backend Server URL') as HTMLInputElement;
const launchBox = () =>
  screen.getByRole('checkbox', { name: 'Launch automatically on system login' }) as HTMLInputElement;

describe('PreferencesDialog user row', () => {
  it.each([
    ['ana maria lopez', 'aml'],
    ['Ana (Contractor) Lopez', 'A(L'],
    ['Ana  Lopez', 'AL'],
    ['ana', 'a'],
    ['', PLACEHOLDER_INITIALS],
    [undefined, PLACEHOLDER_INITIALS],
  ])('initials of %j are %s', (name, initials) => {
    expect(preferencesInitials(name)).toBe(initials);
  });

  it.each([
    [
      { fullName: 'ana maria lopez', email: 'ana@example.test' },
      'aml',
      'ana maria lopez',
      'ana@example.test',
    ],
    [{ email: 'who@example.test' }, PLACEHOLDER_INITIALS, PLACEHOLDER_NAME, 'who@example.test'],
    [{ fullName: 'Bo Li' }, 'BL', 'Bo Li', PLACEHOLDER_EMAIL],
    [null, PLACEHOLDER_INITIALS, PLACEHOLDER_NAME, PLACEHOLDER_EMAIL],
  ])('user %j shows %s, %s, %s', (user, initials, name, email) => {
    const onLogout = vi.fn();
    render(
      <PreferencesDialog
        isOpen
        onClose={() => {}}
        isPrivacyMode={false}
        onTogglePrivacy={() => {}}
        currentUser={user}
        onLogout={onLogout}
        server={client().api}
        loginItem={browserLogin()}
      />,
    );
    expect(screen.getByTestId('preferences-initials').textContent).toBe(initials);
    expect(screen.getByText(name)).toBeTruthy();
    expect(screen.getByText(email)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Log Out / Switch User' }));
    expect(onLogout).toHaveBeenCalledTimes(1);
  });

  it('draws nothing while closed', () => {
    const { container } = render(
      <PreferencesDialog
        isOpen={false}
        onClose={() => {}}
        isPrivacyMode={false}
        onTogglePrivacy={() => {}}
        currentUser={null}
        onLogout={() => {}}
        server={client().api}
        loginItem={browserLogin()}
      />,
    );
    expect(container.innerHTML).toBe('');
  });
});

describe('PreferencesDialog saving and closing', () => {
  it.each([
    ['   ', 'https://api.example.test/api/v1'],
    ['', 'https://api.example.test/api/v1'],
    ['  https://tracker.example.org/api/v1  ', 'https://tracker.example.org/api/v1'],
    ['https://other.example.org', 'https://other.example.org'],
  ])('saving %j keeps the server at %s and closes', (typed, expected) => {
    const { api, store } = client();
    render(<Harness api={api} loginItem={browserLogin()} />);
    fireEvent.input(serverField(), { target: { value: typed } });
    fireEvent.click(screen.getByRole('button', { name: 'Save Preferences' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(api.getServerUrl()).toBe(expected);
    expect(store.getItem(STORE_KEYS.serverUrl)).toBe(expected);
  });

  it.each([
    ['the cross', () => fireEvent.click(screen.getByRole('button', { name: 'Close' }))],
    ['Escape', () => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' })],
  ])('closing with %s saves nothing, and the next opening shows the stored address', (_how, close) => {
    const { api } = client();
    render(<Harness api={api} loginItem={browserLogin()} />);
    fireEvent.input(serverField(), { target: { value: 'https://edited.example.org' } });
    close();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(api.getServerUrl()).toBe('https://api.example.test/api/v1');
    // Meanwhile the setting changes elsewhere: the reopened dialog reads it afresh.
    api.setServerUrl('https://changed.example.org');
    fireEvent.click(screen.getByRole('button', { name: 'Open Preferences' }));
    expect(serverField().value).toBe('https://changed.example.org');
  });

  it('unticking privacy removes the header badge at once, before any save', () => {
    render(<Harness api={client().api} loginItem={browserLogin()} />);
    expect(screen.getByTestId('privacy-badge').textContent).toBe('Blur');
    const box = screen.getByRole('checkbox', { name: /Privacy Blur Mode/ }) as HTMLInputElement;
    expect(box.checked).toBe(true);
    fireEvent.click(box);
    expect(screen.queryByTestId('privacy-badge')).toBeNull();
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it('the launch switch starts ticked and keeps its last value across closing (browser)', async () => {
    const loginItem = browserLogin();
    const { unmount } = render(<Harness api={client().api} loginItem={loginItem} />);
    expect(launchBox().checked).toBe(true);
    fireEvent.click(launchBox());
    expect(launchBox().checked).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    fireEvent.click(screen.getByRole('button', { name: 'Open Preferences' }));
    await waitFor(() => expect(launchBox().checked).toBe(false));
    act(() => unmount());
    // The page lives on: a new window tree sees the same switch; a fresh page starts ticked.
    render(<Harness api={client().api} loginItem={loginItem} />);
    await waitFor(() => expect(launchBox().checked).toBe(false));
    cleanup();
    render(<Harness api={client().api} loginItem={browserLogin()} />);
    expect(launchBox().checked).toBe(true);
  });
});

describe('launch at login through the core', () => {
  function core(initial: boolean, failSet = false) {
    let registered = initial;
    const calls: Array<[string, unknown]> = [];
    const invoke: Invoke = async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === 'get_launch_at_login') return registered;
      if (cmd === 'set_launch_at_login') {
        if (failSet) throw new Error('autostart folder is read-only');
        registered = Boolean((args as { enabled: boolean }).enabled);
        return null;
      }
      throw new Error(`unexpected ${cmd}`);
    };
    return { invoke, calls, registered: () => registered };
  }

  it('shows the registered state on opening and writes each change at once', async () => {
    const c = core(false);
    const loginItem = createLaunchAtLogin({ inShell: () => true, invoke: c.invoke, logger: quiet });
    render(<Harness api={client().api} loginItem={loginItem} />);
    await waitFor(() => expect(launchBox().checked).toBe(false));
    fireEvent.click(launchBox());
    await waitFor(() => expect(c.registered()).toBe(true));
    expect(launchBox().checked).toBe(true);
    expect(c.calls).toEqual([
      ['get_launch_at_login', undefined],
      ['set_launch_at_login', { enabled: true }],
    ]);
  });

  it('a refused change falls back to what is registered', async () => {
    const c = core(true, true);
    const loginItem = createLaunchAtLogin({ inShell: () => true, invoke: c.invoke, logger: quiet });
    render(<Harness api={client().api} loginItem={loginItem} />);
    await waitFor(() => expect(c.calls.length).toBe(1));
    fireEvent.click(launchBox());
    await waitFor(() =>
      expect(c.calls.map(([cmd]) => cmd)).toEqual([
        'get_launch_at_login',
        'set_launch_at_login',
        'get_launch_at_login',
      ]),
    );
    await waitFor(() => expect(launchBox().checked).toBe(true));
  });
});

describe('IdleDialog', () => {
  it('asks with the minutes, answers only through its two buttons', () => {
    const onKeepTime = vi.fn();
    const onDiscardTime = vi.fn();
    const { rerender, container } = render(
      <IdleDialog isOpen={false} idleMinutes={5} onKeepTime={onKeepTime} onDiscardTime={onDiscardTime} />,
    );
    expect(container.innerHTML).toBe('');
    rerender(<IdleDialog isOpen idleMinutes={5} onKeepTime={onKeepTime} onDiscardTime={onDiscardTime} />);
    const dialog = screen.getByRole('alertdialog', { name: 'Idle Time Detected' });
    expect(screen.getByText('You have been away for', { exact: false }).textContent).toBe(
      'You have been away for 5 minutes.',
    );
    expect(
      screen.getByText('Would you like to keep this time on your active task or discard the idle period?'),
    ).toBeTruthy();

    fireEvent.keyDown(dialog, { key: 'Escape' });
    fireEvent.click(screen.getByTestId('idle-overlay'));
    expect(screen.getByRole('alertdialog')).toBeTruthy();
    expect(onKeepTime).not.toHaveBeenCalled();
    expect(onDiscardTime).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
    expect(onDiscardTime).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: 'Keep Time' }));
    expect(onKeepTime).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('button', { name: /close/i })).toBeNull();
  });
});
