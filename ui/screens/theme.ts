// Class lists shared by the screens. The light look is the base; the root element's "dark"
// class switches to the dark one.

export const card =
  'rounded-2xl border border-slate-200 bg-white shadow-sm dark:border-zinc-800 dark:bg-zinc-950 dark:shadow-none';

export const secondaryText = 'text-slate-500 dark:text-zinc-400';

/** Small capitals, letter-spaced. */
export const smallCaps = 'text-[10px] font-bold uppercase tracking-[0.14em]';

/** A visible ring for keyboard focus only. */
export const focusRing =
  'outline-none focus-visible:ring-2 focus-visible:ring-indigo-500 focus-visible:ring-offset-2 focus-visible:ring-offset-white dark:focus-visible:ring-offset-black';

/** Thin scroll bars with a rounded thumb in the border colour. */
export const thinScroll =
  '[&::-webkit-scrollbar]:w-1 [&::-webkit-scrollbar-thumb]:rounded-full [&::-webkit-scrollbar-thumb]:bg-slate-200 dark:[&::-webkit-scrollbar-thumb]:bg-zinc-800 [&::-webkit-scrollbar-track]:bg-transparent';

/**
 * Attention animations (the status lights, the offline badge) play a few times and then rest:
 * an endless one makes the web view draw every frame for as long as the window is open.
 * Reduced motion drops them altogether.
 */
export const briefMotion = 'motion-reduce:animate-none';
export const briefMotionStyle = { animationIterationCount: 3 } as const;

/**
 * Text in a small pill, centred by its capitals and baseline rather than by the font's line box,
 * whose room for accents above the capitals made short labels sit high. Put it on an element of
 * its own around the text (the pill centres that element).
 */
export const pillText = 'block leading-none [text-box:trim-both_cap_alphabetic]';
