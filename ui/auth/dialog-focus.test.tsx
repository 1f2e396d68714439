// Keyboard behaviour of the sign-in and consent dialogs: where focus lands when they open,
// that Tab and Shift+Tab never leave them, and which of them Escape may dismiss.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { LegalConsentDialog } from './LegalConsentDialog';
import { SignInDialog } from './SignInDialog';

afterEach(cleanup);

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled])';

/** The dialog's keyboard stops in document order. */
function stops(): HTMLElement[] {
  return Array.from(screen.getByRole('dialog').querySelectorAll<HTMLElement>(FOCUSABLE));
}

function press(key: string, shiftKey = false) {
  fireEvent.keyDown(document.activeElement ?? document.body, { key, shiftKey });
}

function tickBoth() {
  for (const box of screen.getAllByRole('checkbox')) fireEvent.click(box);
}

interface Case {
  name: string;
  /** Renders the dialog closed, then opens it, as the root does. */
  open: () => void;
  /** The control that has focus right after opening. */
  first: () => HTMLElement;
}

const outside = () => {
  const button = document.createElement('button');
  button.textContent = 'behind the dialog';
  document.body.appendChild(button);
  button.focus();
  return button;
};

const CASES: Case[] = [
  {
    name: 'SignInDialog',
    open: () => {
      const { rerender } = render(<SignInDialog isOpen={false} onSuccess={vi.fn()} />);
      rerender(<SignInDialog isOpen onSuccess={vi.fn()} />);
    },
    first: () => screen.getByRole('textbox', { name: 'Email Address' }),
  },
  {
    name: 'LegalConsentDialog',
    open: () => {
      const props = { onClose: vi.fn(), onAccept: () => Promise.resolve() };
      const { rerender } = render(<LegalConsentDialog isOpen={false} {...props} />);
      rerender(<LegalConsentDialog isOpen {...props} />);
    },
    first: () => screen.getAllByRole('checkbox')[0] as HTMLElement,
  },
];

describe.each(CASES)('$name and the keyboard', ({ open, first }) => {
  it('moves focus into the dialog when it opens', () => {
    const behind = outside();
    open();
    expect(document.activeElement).not.toBe(behind);
    expect(document.activeElement).toBe(first());
    behind.remove();
  });

  it('Tab from the last control wraps to the first, Shift+Tab from the first to the last', () => {
    open();
    const items = stops();
    expect(items.length).toBeGreaterThan(3);
    const last = items[items.length - 1] as HTMLElement;
    const head = items[0] as HTMLElement;
    last.focus();
    press('Tab');
    expect(document.activeElement).toBe(head);
    press('Tab', true);
    expect(document.activeElement).toBe(last);
  });

  it('a Tab pressed while focus has strayed outside brings it back in', () => {
    open();
    const behind = outside();
    press('Tab');
    expect(document.activeElement).toBe(stops()[0]);
    behind.focus();
    press('Tab', true);
    expect(document.activeElement).toBe(stops().at(-1));
    behind.remove();
  });
});

describe('Escape', () => {
  it('leaves the sign-in dialog open, since it can only end by signing in', () => {
    render(<SignInDialog isOpen onSuccess={vi.fn()} />);
    press('Escape');
    expect(screen.getByRole('dialog', { name: 'Pendula Desktop' })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Email Address' }));
  });

  it('answers "Not now" in the consent dialog, and the boxes are as they were on reopening', () => {
    const onClose = vi.fn();
    const onAccept = vi.fn(() => Promise.resolve());
    const { rerender } = render(<LegalConsentDialog isOpen onClose={onClose} onAccept={onAccept} />);
    tickBoth();
    press('Escape');
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onAccept).not.toHaveBeenCalled();
    rerender(<LegalConsentDialog isOpen={false} onClose={onClose} onAccept={onAccept} />);
    rerender(<LegalConsentDialog isOpen onClose={onClose} onAccept={onAccept} />);
    const boxes = screen.getAllByRole('checkbox') as HTMLInputElement[];
    expect(boxes.map((b) => b.checked)).toEqual([true, true]);
    // With both ticked, "Agree and continue" becomes a stop of its own, and the last one.
    expect(stops().at(-1)).toBe(screen.getByRole('button', { name: 'Agree and continue' }));
    tickBoth();
  });
});
