// Placeholder so the page builds until the session controller lands here.
export function TrackerApp() {
  return <main class="flex h-full items-center justify-center text-sm text-slate-400">Pendula Tracker</main>;
}
