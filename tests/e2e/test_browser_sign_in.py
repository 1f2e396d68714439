"""Browser sign-in: "Continue with Google" hands the desktop-login address to the system's
opener; the browser's callback link then arrives through a second launch from the command
line, which passes it to the running window and exits 0. A first-time identity finishes with
the legal step and gets its own workspace."""
import json
import os
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import wait_for  # noqa: E402


def desktop_login_setting():
    with open(os.path.join(e2e.ROOT, "config", "settings.json")) as f:
        return json.load(f)["desktopLoginUrl"].strip().rstrip("/")


class BrowserSignIn(e2e.DesktopTest):
    accepted_terms = False

    def test_callback_link_from_a_second_launch(self):
        b = self.backend
        win = self.desk.launch()
        win.wait_loaded()
        win.use_backend(b.port)
        win.press("Continue with Google")
        opened = wait_for(self.desk.opened, "xdg-open to be called")
        self.assertEqual(opened, [desktop_login_setting()])
        wait_for(lambda: "browser" in win.body_text(), "the hint to finish in the browser")

        email = f"new-{uuid.uuid4().hex[:8]}@example.test"
        token = b.dev_token(email)
        second = self.desk.run_again(f"pendula://auth/callback#access_token={token}")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(len(self.desk.pids()), 1, "the link must go to the running copy")

        # A first-time identity: the legal step, then the new workspace.
        agree = win.wait_element("//label[contains(., 'agree')]//input[@type='checkbox']", "the legal step")
        win.click(agree)
        win.press("Create workspace")
        wait_for(lambda: not win.visible("//button[normalize-space(.)='Create workspace']"),
                 "the callback screen to finish")

        dump = b.dump()
        users = [u for u in dump["users"] if u["email"] == email]
        self.assertEqual(len(users), 1, dump["users"])
        self.assertEqual(users[0].get("termsVersion"), "2026.8")
        seeded_orgs = {o["id"] for o in b.seed["organizations"]}
        new_orgs = [o for o in dump["organizations"] if o["id"] not in seeded_orgs]
        self.assertEqual(len(new_orgs), 1, dump["organizations"])
        starter = [p for p in dump["projects"] if p["organizationId"] == new_orgs[0]["id"]]
        self.assertEqual([p["name"] for p in starter], ["General"])

        # Signed in for real: the workspace's project can be tracked.
        win.choose_project("General")
        win.click(win.start_button())
        running = wait_for(lambda: e2e.entries_of(b.dump(), isRunning=True), "a running entry")
        self.assertEqual(running[0]["userId"], users[0]["id"])
        self.assertEqual(running[0]["organizationId"], new_orgs[0]["id"])
        self.assertEqual(running[0]["projectId"], starter[0]["id"])
        self.assertFalse(win.visible("//input[@type='password']"))


if __name__ == "__main__":
    e2e.main(globals())
