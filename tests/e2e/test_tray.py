"""Starting and stopping from the tray. The tray's menu names what runs ("Not tracking", or the
project and task) above a Start/Stop Tracking item; a click on that item, sent over D-Bus as a
panel sends it, starts and stops the session just as the window's button does: the window shows
it, and the backend records the entry for the chosen project and task and then stops it."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import h, wait_for  # noqa: E402

DOT = " \u00b7 "


def session_items(tray):
    """The session line and the toggle item, the two entries above "Show Pendula"."""
    entries = h.menu_entries(tray)
    labels = [e["label"] for e in entries]
    show = labels.index("Show Pendula")
    assert show == 2 and labels[3:] == ["", "Quit Pendula"], f"the tray's menu: {entries}"
    return entries[0], entries[1]


def reads(tray, line, toggle, enabled):
    status, item = session_items(tray)
    return ((status["label"], status["enabled"], item["label"], item["enabled"]) ==
            (line, False, toggle, enabled)) and item


class Tray(e2e.DesktopTest):
    def test_start_and_stop_from_the_tray(self):
        b = self.backend
        # Not the task the window picks by itself (the first project's first), so the tray's
        # line follows the user's choice.
        project = b.project(screenshotIntervalMins=1)
        task = project["tasks"][1]
        win = self.desk.launch().signed_in(b)
        tray = e2e.tray_of(win.pid)
        win.choose_task(task["name"])
        # The page has told the tray what its button would do: a start is possible.
        toggle = wait_for(lambda: reads(tray, "Not tracking", "Start Tracking", True),
                          "the tray to offer Start Tracking")

        self.assertEqual(h.menu_click(tray, toggle["id"]).returncode, 0)
        entry = wait_for(lambda: e2e.running_entry(b.dump()), "a running entry on the backend")
        self.assertEqual((entry["projectId"], entry["taskId"]), (project["id"], task["id"]))
        win.stop_button()  # the window shows the session running
        wait_for(lambda: (win.shown_elapsed() or 0) >= 1, "the window's clock to run")
        # On the bus a "_" in a name is doubled (dbusmenu's mnemonic mark, escaped).
        line = (project["name"] + DOT + task["name"]).replace("_", "__")
        toggle = wait_for(lambda: reads(tray, line, "Stop Tracking", True),
                          f"the tray to read {line!r} and offer Stop Tracking")

        self.assertEqual(h.menu_click(tray, toggle["id"]).returncode, 0)
        stopped = wait_for(lambda: [e for e in e2e.entries_of(b.dump(), id=entry["id"]) if e["endTime"]],
                           "the entry to be stopped on the backend")[0]
        self.assertFalse(stopped["isRunning"])
        win.start_button()  # the window is ready for the next session
        wait_for(lambda: reads(tray, "Not tracking", "Start Tracking", True),
                 "the tray to say nothing runs")
        self.assertIsNone(e2e.running_entry(b.dump()))
        self.assertEqual(len(b.dump()["timeEntries"]), 1)


if __name__ == "__main__":
    e2e.main(globals())
