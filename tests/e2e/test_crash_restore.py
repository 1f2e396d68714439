"""Crash and restore: the program is killed outright mid-session and started again. The new
copy starts despite the lock file and socket the dead one left behind, restores the running
entry, and its clock continues from the server's elapsed time."""
import os
import signal
import sys
import time
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import h, wait_for  # noqa: E402


def server_elapsed(entry):
    start = datetime.fromisoformat(entry["startTime"].replace("Z", "+00:00"))
    return (datetime.now(timezone.utc) - start).total_seconds()


class CrashAndRestore(e2e.DesktopTest):
    def test_killed_mid_session_then_restored(self):
        b = self.backend
        win = self.desk.launch().signed_in(b)
        tray = e2e.tray_of(win.pid)
        win.click(win.start_button())
        entry = wait_for(lambda: (e2e.entries_of(b.dump(), isRunning=True) or [None])[0], "a running entry")
        eid = entry["id"]
        wait_for(lambda: b.dump()["heartbeats"].get(eid, 0) >= 1, "a heartbeat", deadline=60)
        before_kill = e2e.label_seconds(h.tray_label(tray))
        self.assertIsNotNone(before_kill)

        os.kill(win.pid, signal.SIGKILL)
        wait_for(lambda: win.pid in self.desk.exits(), "the killed program to be gone")
        self.assertEqual(self.desk.exits()[win.pid], 128 + signal.SIGKILL)
        for leftover in ("instance.lock", "instance.sock"):
            self.assertTrue(os.path.exists(os.path.join(self.desk.support_dir, leftover)), leftover)
        self.desk.session.close()
        beats_at_kill = b.dump()["heartbeats"].get(eid, 0)
        time.sleep(3)  # the server's clock runs on while no copy is up

        win2 = self.desk.launch()
        self.assertNotEqual(win2.pid, win.pid)
        win2.wait_loaded()
        tray2 = e2e.tray_of(win2.pid)

        # Signed in still, the same entry running, and the clock taken from the server.
        win2.stop_button()
        running = e2e.entries_of(b.dump(), isRunning=True)
        self.assertEqual([e["id"] for e in running], [eid])
        shown = wait_for(lambda: (win2.shown_elapsed() or 0) > 0 and win2.shown_elapsed(), "the restored clock")
        expected = server_elapsed(entry)
        self.assertGreater(shown, before_kill)
        self.assertLessEqual(abs(shown - expected), 3, f"window shows {shown} s, server elapsed {expected:.1f} s")
        label = wait_for(lambda: e2e.label_seconds(h.tray_label(tray2)), "the tray clock after the restart")
        self.assertLessEqual(abs(label - server_elapsed(entry)), 3)

        # The restored copy keeps the entry alive and can end it.
        wait_for(lambda: b.dump()["heartbeats"].get(eid, 0) > beats_at_kill, "heartbeats from the new copy",
                 deadline=60)
        win2.click(win2.stop_button())
        stopped = wait_for(lambda: [e for e in e2e.entries_of(b.dump(), id=eid) if e.get("endTime")],
                           "the entry to be stopped")[0]
        self.assertGreaterEqual(stopped["durationSeconds"], shown)
        self.assertEqual(e2e.entries_of(b.dump(), isRunning=True), [])

        # The lock is this copy's now: a second launch hands over and exits.
        again = self.desk.run_again()
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertNotIn(win2.pid, self.desk.exits())


if __name__ == "__main__":
    e2e.main(globals())
