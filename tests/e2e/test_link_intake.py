"""A sign-in link nobody asked for. Signed in with a session running, a second launch hands the
running window a callback link with another user's one-time token: the window asks before
anything changes. "Keep Current Account" leaves the sign-in, the session and its recording as
they were; "Sign In" ends the session under the old sign-in first and then signs the other
account in. A link that only looks like the callback (another host, the same path) is not even
checked with the backend."""
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import wait_for  # noqa: E402


def heartbeats(backend):
    return [r for r in backend.logged() if r[1] == "POST" and r[2].endswith("/time/heartbeat")]


def exchange(backend, token, accepted_terms=False):
    """The backend's answer to a browser sign-in token: (HTTP status, reply)."""
    req = urllib.request.Request(
        f"{backend.base_url}/auth/oauth",
        data=json.dumps({"accessToken": token, "acceptedTerms": accepted_terms}).encode(),
        headers={"Content-Type": "application/json"}, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.load(r)
    except urllib.error.HTTPError as e:
        return e.code, json.load(e)


def create_account(backend, email):
    """Another user with a workspace of their own, made the way a first browser sign-in makes it."""
    status, reply = exchange(backend, backend.dev_token(email), accepted_terms=True)
    assert status == 200, reply
    return reply["data"]["user"]


def stored_email(win):
    user = json.loads(win.storage("auth_user") or "null")
    return user.get("email") if isinstance(user, dict) else None


def callback_link(token, host="auth"):
    return f"pendula://{host}/callback#access_token={urllib.parse.quote(token, safe='')}"


class LinkIntake(e2e.DesktopTest):

    def test_an_unasked_link_is_asked_about_before_the_account_changes(self):
        b = self.backend
        win = self.desk.launch().signed_in(b)
        own_email = b.credentials["email"]
        win.click(win.start_button())
        entry = wait_for(lambda: e2e.running_entry(b.dump()), "a running entry on the backend")
        own = {key: win.storage(key) for key in ("auth_token", "auth_user", "auth_org")}
        self.assertEqual(stored_email(win), own_email)

        other = f"other-{uuid.uuid4().hex[:8]}@example.test"
        self.assertEqual(create_account(b, other)["email"], other)

        # Only the program's own callback link is looked at; this one names another host.
        bait = b.dev_token(other)
        lookalike = self.desk.run_again(callback_link(bait, host="evil.example"))
        self.assertEqual(lookalike.returncode, 0, lookalike.stderr)

        second = self.desk.run_again(callback_link(b.dev_token(other)))
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(len(self.desk.pids()), 1, "the links must go to the running copy")
        question = f"Sign in as {other}?"
        wait_for(lambda: question in win.body_text(), "the window to ask about the other account")
        # Handed over before the real one, the lookalike's one-time token was never presented.
        status, reply = exchange(b, bait)
        self.assertEqual(status, 200, f"the lookalike link's token was used: {reply}")

        win.press("Keep Current Account")
        wait_for(lambda: question not in win.body_text(), "the question to close")
        # The session keeps recording for the signed-in account: a heartbeat after the answer.
        beats = len(heartbeats(b))
        wait_for(lambda: len(heartbeats(b)) > beats, "a heartbeat after keeping the account",
                 deadline=60)
        self.assertEqual({key: win.storage(key) for key in own}, own)
        still = e2e.running_entry(b.dump())
        self.assertIsNotNone(still, "the session must still run")
        self.assertEqual((still["id"], still["userId"]), (entry["id"], entry["userId"]))
        self.assertNotIn("Finishing Google sign-in", win.body_text())

        # A fresh link, and this time the user switches.
        again = self.desk.run_again(callback_link(b.dev_token(other)))
        self.assertEqual(again.returncode, 0, again.stderr)
        wait_for(lambda: question in win.body_text(), "the question about the fresh link")
        win.press("Sign In")
        stopped = wait_for(
            lambda: [e for e in e2e.entries_of(b.dump(), id=entry["id"]) if e["endTime"]],
            "the old account's session to be stopped on the backend")[0]
        self.assertEqual(stopped["userId"], entry["userId"])
        wait_for(lambda: stored_email(win) == other, "the other account to be signed in")
        self.assertNotEqual(win.storage("auth_token"), own["auth_token"])
        self.assertIsNone(e2e.running_entry(b.dump()), "nothing runs for the new account by itself")


if __name__ == "__main__":
    e2e.main(globals())
