import { useLayoutEffect, useRef } from 'preact/hooks';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE));
}

/**
 * Keeps keyboard focus inside a modal card while it is open: focus moves into it on opening,
 * Tab and Shift+Tab wrap around its controls, and focus returns to where it was on closing.
 * Escape calls onEscape when one is given (a dialog that must be answered passes none).
 */
export function useModalFocus<T extends HTMLElement>(isOpen: boolean, onEscape?: () => void) {
  const ref = useRef<T>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;

  // A layout effect runs in the commit that adds or removes the card, before the browser paints:
  // no frame shows the dialog with focus behind it, or the closed dialog with focus lost, and a
  // key pressed right after the one that opened it already lands inside.
  useLayoutEffect(() => {
    if (!isOpen) return;
    const root = ref.current;
    if (!root) return;
    const before = document.activeElement as HTMLElement | null;
    (root.querySelector<HTMLElement>('[data-autofocus]') ?? focusables(root)[0] ?? root).focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        if (escape.current) {
          event.preventDefault();
          event.stopPropagation();
          escape.current();
        }
        return;
      }
      if (event.key !== 'Tab') return;
      const items = focusables(root);
      if (items.length === 0) {
        event.preventDefault();
        root.focus();
        return;
      }
      const first = items[0] as HTMLElement;
      const last = items[items.length - 1] as HTMLElement;
      const active = document.activeElement as HTMLElement | null;
      const inside = active !== null && root.contains(active);
      if (event.shiftKey && (!inside || active === first)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (!inside || active === last)) {
        event.preventDefault();
        first.focus();
      }
    };
    // On the document, so a press that starts while focus sits outside is still caught.
    document.addEventListener('keydown', onKeyDown, true);
    return () => {
      document.removeEventListener('keydown', onKeyDown, true);
      // Only focus that went away with the card is put back; a dialog that opened in the same
      // commit (signing out opens the sign-in dialog) keeps what it took.
      const active = document.activeElement;
      const lost = active === null || active === document.body || root.contains(active);
      if (lost && before && before.isConnected) before.focus();
    };
  }, [isOpen]);

  return ref;
}
