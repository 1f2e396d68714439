"""Blur: the project that asks for blurred screenshots stores them blurred, and the stored image
is visibly smoother than an unblurred capture of the same screen. The window's preview (a copy
the core cuts to the preview box) shows what was stored: blurred for the blurred project."""
import base64
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import wait_for  # noqa: E402


class Blur(e2e.DesktopTest):
    other_app = "Contract notes"

    def session_shot(self, win, project, shown_before=None):
        """One session on the project; returns its first stored screenshot and the preview's
        JPEG of the session (not the one `shown_before`, which stays until the new copy is cut)."""
        b = self.backend
        win.choose_project(project["name"])
        self.app.focus()
        win.click(win.start_button())
        entry = wait_for(lambda: (e2e.entries_of(b.dump(), isRunning=True) or [None])[0], "a running entry")
        self.assertEqual(entry["projectId"], project["id"])
        shot = wait_for(lambda: (e2e.rows_for(b.dump(), "screenshots", entry["id"]) or [None])[0],
                        "the session's first screenshot", deadline=60)
        preview = wait_for(lambda: (lambda p: p if p != shown_before else None)(self.preview_copy(win)),
                           "the preview to show a new copy the size of its box", deadline=30)
        win.click(win.stop_button())
        wait_for(lambda: not e2e.entries_of(b.dump(), isRunning=True), "the session to stop")
        win.start_button()
        return shot, preview

    @staticmethod
    def preview_copy(win):
        """The preview's JPEG once it is a copy as wide as its box in device pixels, else None."""
        shown = win.s.execute("""
          const img = document.querySelector('[data-testid=preview] img');
          if (!img || !img.complete || !img.naturalWidth) return null;
          return {src: img.getAttribute('src') || '', natural: img.naturalWidth,
                  box: Math.ceil(img.parentElement.clientWidth * devicePixelRatio)};""")
        prefix = "data:image/jpeg;base64,"
        if not shown or not shown["src"].startswith(prefix) or shown["natural"] != shown["box"]:
            return None
        return base64.b64decode(shown["src"][len(prefix):])

    def test_blurred_project_stores_blurred_screenshots(self):
        b = self.backend
        win = self.desk.launch().signed_in(b)
        plain, plain_preview = self.session_shot(win, b.project(blurScreenshots=False, screenshotIntervalMins=1))
        blurred, blurred_preview = self.session_shot(win, b.project(blurScreenshots=True), plain_preview)
        self.assertFalse(plain["isBlurred"])
        self.assertTrue(blurred["isBlurred"])

        size = e2e.screen_size()
        images, previews = {}, {}
        for name, shot, preview in (("plain", plain, plain_preview), ("blurred", blurred, blurred_preview)):
            w, h_, rgb = e2e.decode_jpeg(b.screenshot_image(shot["id"]), self.desk.box.root)
            self.assertEqual((w, h_), size)
            images[name] = e2e.roughness(w, h_, rgb)
            pw, ph, prgb = e2e.decode_jpeg(preview, self.desk.box.root)
            self.assertLess(pw, w)
            self.assertEqual(ph, (pw * 9 + 15) // 16, "the preview box is 16:9")
            previews[name] = e2e.roughness(pw, ph, prgb)
        e2e.log("mean neighbour difference:", images, "previews:", previews)
        # The preview of a blurred session is cut from the blurred capture, never the sharp screen.
        self.assertLess(previews["blurred"], previews["plain"] / 1.5)
        # The same screen (the text window in front) both times: the blurred capture has lost
        # the sharp edges of the text.
        self.assertGreater(images["plain"], 1.0, "the unblurred capture shows no detail to compare")
        self.assertLess(images["blurred"], images["plain"] / 3)


if __name__ == "__main__":
    e2e.main(globals())
