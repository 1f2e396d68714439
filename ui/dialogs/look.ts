// The dialogs keep one dark look whatever the window's theme.

export const dialogOverlay =
  'fixed inset-0 z-50 flex items-center justify-center bg-black/80 p-4 backdrop-blur-[4px]';

export const dialogCard =
  'w-full rounded-2xl border border-slate-700 bg-slate-900 p-5 text-white shadow-2xl shadow-black/60 outline-none';

export const primaryButton =
  'inline-flex h-10 items-center justify-center gap-1.5 rounded-xl bg-indigo-600 px-4 text-xs font-bold text-white outline-none hover:bg-indigo-500 focus-visible:ring-2 focus-visible:ring-indigo-300 focus-visible:ring-offset-2 focus-visible:ring-offset-slate-900';

export const dialogFocus =
  'outline-none focus-visible:ring-2 focus-visible:ring-indigo-400 focus-visible:ring-offset-2 focus-visible:ring-offset-slate-900';
