import type { ComponentChildren } from 'preact';
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';

/** The layer of tooltips: over the page, under every dialog (those sit at z-50). */
const TIP_LAYER = 'z-40';
const GAP = 6;
const EDGE = 4;

/**
 * A tooltip drawn by the page rather than a `title`: the web view's own tooltip window keeps the
 * text it opened with while the control changes under the pointer, and floats above the page's
 * dialogs. This one renders `text` as it is now and lies in the page's layers.
 */
export function Tip({ text, children }: { text: string; children: ComponentChildren }) {
  const id = useId();
  const box = useRef<HTMLSpanElement>(null);
  const tip = useRef<HTMLSpanElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [shown, setShown] = useState(false);

  const hide = () => {
    clearTimeout(timer.current);
    setShown(false);
  };
  const showSoon = (delay: number) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setShown(true), delay);
  };

  useLayoutEffect(() => () => clearTimeout(timer.current), []);

  // The control describes itself by the tip, unless its name already says the same.
  useLayoutEffect(() => {
    const control = box.current?.firstElementChild;
    if (!control) return;
    if (control.getAttribute('aria-label') === text) control.removeAttribute('aria-describedby');
    else control.setAttribute('aria-describedby', id);
  }, [id, text]);

  // Placed when it opens and when its text changes (a new text has a new size); not on every
  // draw of the control, which while a session runs is every second.
  useLayoutEffect(() => {
    const anchor = box.current?.getBoundingClientRect();
    const el = tip.current;
    if (!shown || !anchor || !el) return;
    el.style.left = '0px';
    el.style.top = '0px';
    // An ancestor with a filter (the header's backdrop blur) moves the origin of fixed boxes.
    const origin = el.getBoundingClientRect();
    const below = anchor.bottom + GAP + origin.height <= innerHeight - EDGE;
    const left = Math.max(
      EDGE,
      Math.min(anchor.left + anchor.width / 2 - origin.width / 2, innerWidth - origin.width - EDGE),
    );
    const top = below ? anchor.bottom + GAP : Math.max(EDGE, anchor.top - GAP - origin.height);
    el.style.left = `${left - origin.left}px`;
    el.style.top = `${top - origin.top}px`;
  }, [shown, text]);

  useEffect(() => {
    if (!shown) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') hide();
    };
    addEventListener('keydown', onKey);
    addEventListener('scroll', hide, true);
    addEventListener('resize', hide);
    return () => {
      removeEventListener('keydown', onKey);
      removeEventListener('scroll', hide, true);
      removeEventListener('resize', hide);
    };
  }, [shown]);

  return (
    <span
      ref={box}
      class="inline-flex shrink-0"
      onPointerEnter={() => showSoon(350)}
      onPointerLeave={hide}
      onFocusIn={(event) => {
        // Keyboard focus only: a click focuses the control too, and the pointer has its own delay.
        if ((event.target as Element).matches?.(':focus-visible')) showSoon(0);
      }}
      onFocusOut={hide}
    >
      {children}
      <span
        ref={tip}
        id={id}
        role="tooltip"
        hidden={!shown}
        class={`pointer-events-none fixed left-0 top-0 ${TIP_LAYER} w-max max-w-56 rounded-md border border-zinc-700 bg-zinc-900 px-2 py-1 text-[10px] font-semibold leading-snug text-white shadow-lg`}
      >
        {text}
      </span>
    </span>
  );
}
