"""Blur: the project that asks for blurred screenshots stores them blurred, and the stored image
is visibly smoother than an unblurred capture of the same screen."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import wait_for  # noqa: E402


class Blur(e2e.DesktopTest):
    other_app = "Contract notes"

    def session_shot(self, win, project):
        """One session on the project; returns its first stored screenshot."""
        b = self.backend
        win.choose_project(project["name"])
        self.app.focus()
        win.click(win.start_button())
        entry = wait_for(lambda: (e2e.entries_of(b.dump(), isRunning=True) or [None])[0], "a running entry")
        self.assertEqual(entry["projectId"], project["id"])
        shot = wait_for(lambda: (e2e.rows_for(b.dump(), "screenshots", entry["id"]) or [None])[0],
                        "the session's first screenshot", deadline=60)
        win.click(win.stop_button())
        wait_for(lambda: not e2e.entries_of(b.dump(), isRunning=True), "the session to stop")
        win.start_button()
        return shot

    def test_blurred_project_stores_blurred_screenshots(self):
        b = self.backend
        win = self.desk.launch().signed_in(b)
        plain = self.session_shot(win, b.project(blurScreenshots=False, screenshotIntervalMins=1))
        blurred = self.session_shot(win, b.project(blurScreenshots=True))
        self.assertFalse(plain["isBlurred"])
        self.assertTrue(blurred["isBlurred"])

        size = e2e.screen_size()
        images = {}
        for name, shot in (("plain", plain), ("blurred", blurred)):
            w, h_, rgb = e2e.decode_jpeg(b.screenshot_image(shot["id"]), self.desk.box.root)
            self.assertEqual((w, h_), size)
            images[name] = e2e.roughness(w, h_, rgb)
        e2e.log("mean neighbour difference:", images)
        # The same screen (the text window in front) both times: the blurred capture has lost
        # the sharp edges of the text.
        self.assertGreater(images["plain"], 1.0, "the unblurred capture shows no detail to compare")
        self.assertLess(images["blurred"], images["plain"] / 3)


if __name__ == "__main__":
    e2e.main(globals())
