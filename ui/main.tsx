import { render } from 'preact';
import { TrackerApp } from './app/TrackerApp';
import { hasShell, loadCore, loadDeepLink, loadEvents } from './bridge/shell';

// Inside the shell the app needs all three client modules at start (commands, the sign-in
// callback listener, the start-up links); fetch them while the first frame renders.
if (hasShell()) {
  void loadCore();
  void loadEvents();
  void loadDeepLink();
}

const root = document.getElementById('root');
if (root) render(<TrackerApp />, root);
