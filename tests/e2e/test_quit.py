"""Quitting from the tray: "Quit Pendula" in the tray's menu, reached over D-Bus as a panel
would, ends the program with status 0 even while a session runs."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import h, wait_for  # noqa: E402


class Quit(e2e.DesktopTest):
    def test_quit_from_the_tray_menu(self):
        b = self.backend
        win = self.desk.launch().signed_in(b)
        tray = e2e.tray_of(win.pid)
        win.click(win.start_button())
        wait_for(lambda: e2e.entries_of(b.dump(), isRunning=True), "a running entry on the backend")
        wait_for(lambda: e2e.label_seconds(h.tray_label(tray)) is not None, "the tray clock")

        items = h.menu_items(tray)
        quit_items = [i for i, label in items if label == "Quit Pendula"]
        self.assertEqual(len(quit_items), 1, items)
        r = h.menu_click(tray, quit_items[0])
        self.assertEqual(r.returncode, 0, r.stderr)

        wait_for(lambda: win.pid in self.desk.exits(), "the program to exit", deadline=30)
        self.assertEqual(self.desk.exits()[win.pid], 0)
        self.assertNotIn(tray, e2e.tray_services())
        self.assertEqual(h.window_ids(), [])


if __name__ == "__main__":
    e2e.main(globals())
