import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { SwitchAccountDialog } from './SwitchAccountDialog';

afterEach(cleanup);

function open(account: string | null) {
  const onSignIn = vi.fn();
  const onKeep = vi.fn();
  render(
    <div>
      <button type="button">Start</button>
      <SwitchAccountDialog isOpen account={account} onSignIn={onSignIn} onKeep={onKeep} />
    </div>,
  );
  return { onSignIn, onKeep };
}

describe('SwitchAccountDialog', () => {
  it.each([
    ['bo@example.com', 'Sign in as bo@example.com?'],
    [null, 'Sign in as another account?'],
  ])('names the account %j', (account, question) => {
    open(account);
    expect(screen.getByRole('alertdialog', { name: question })).toBeTruthy();
  });

  it('starts on keeping the account; Escape keeps it too, and only "Sign In" switches', () => {
    const { onSignIn, onKeep } = open('bo@example.com');
    const keep = screen.getByRole('button', { name: 'Keep Current Account' });
    expect(document.activeElement).toBe(keep);
    fireEvent.keyDown(keep, { key: 'Enter' }); // no accidental switch from the keyboard
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(onKeep).toHaveBeenCalledTimes(1);
    expect(onSignIn).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Sign In' }));
    expect(onSignIn).toHaveBeenCalledTimes(1);
  });

  it('shows nothing while closed', () => {
    render(
      <SwitchAccountDialog isOpen={false} account="bo@example.com" onSignIn={vi.fn()} onKeep={vi.fn()} />,
    );
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});
