"""The hand-over to the running copy: a data folder with a long path, connections that
stall or are held open, resends, links of other schemes, and a second launch that starts
no thread before it knows it is the second."""
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

APP = None
SUPPORT_LENGTH = 200


def oauth_events(session):
    return [payload for name, payload in h.events(session) if name == "pendula-oauth-callback"]


def raw_events(session):
    return [payload for name, payload in h.events(session) if name == "shell:deep-link"]


class HandOver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = h.Sandbox()
        # XDG_DATA_HOME chosen so that the data folder's path is SUPPORT_LENGTH characters.
        data_home = cls.box.path("data")
        leaf = "/app.pendula.tracker"
        while len(data_home) + len(leaf) < SUPPORT_LENGTH:
            data_home += "/" + "d" * min(60, SUPPORT_LENGTH - len(data_home) - len(leaf) - 1)
        os.makedirs(data_home)
        cls.box.env["XDG_DATA_HOME"] = data_home
        cls.support = data_home + leaf
        assert len(cls.support) == SUPPORT_LENGTH, len(cls.support)
        cls.s = h.Session(APP, ["pendula://auth/callback?first=1"], env=cls.box.env)
        h.wait_page(cls.s)
        h.invoke(cls.s, "shell:listeners_ready")
        h.wait_for(lambda: os.path.exists(os.path.join(cls.support, "instance.sock")), "the socket")

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.box.close()

    def second(self, *links, wrap=(), env=None):
        return subprocess.run([*wrap, APP, *links], env={**self.box.env, **(env or {})},
                              capture_output=True, text=True, timeout=30)

    def connect(self):
        """A connection as any local program could open it, however long the folder's path."""
        folder = os.open(self.support, os.O_RDONLY | os.O_DIRECTORY)
        try:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(f"/proc/self/fd/{folder}/instance.sock")
            return sock
        finally:
            os.close(folder)

    def send_raw(self, message_id, links):
        """Sends one message; True when the running copy answered."""
        with self.connect() as sock:
            sock.sendall(json.dumps({"id": message_id, "links": links}).encode())
            sock.shutdown(socket.SHUT_WR)
            sock.settimeout(5)
            return sock.recv(1) == b"\n"

    def settled_events(self, before, marker):
        """The deep-link events since `before`, once a marker link sent last has arrived:
        everything sent earlier was handled before it."""
        self.assertTrue(self.send_raw(uuid.uuid4().hex, [marker]))
        h.wait_for(lambda: [marker] in oauth_events(self.s)[before:], "the marker link")
        got = oauth_events(self.s)[before:]
        return got[:got.index([marker])]

    def test_a_second_launch_hands_over_with_a_long_data_folder(self):
        before = len(oauth_events(self.s))
        r = self.second("pendula://auth/callback#access_token=long")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("not delivered", r.stderr)
        self.assertEqual(self.settled_events(before, "pendula://marker/1"),
                         [["pendula://auth/callback#access_token=long"]])

    def test_held_and_slow_connections_do_not_hold_up_a_second_launch(self):
        held = [self.connect() for _ in range(200)]
        for i, sock in enumerate(held):
            if i % 2:
                sock.send(b'{"id":"')  # a sender that stalled half-way
        stop = threading.Event()

        def slow_writer():  # one byte a second, connecting again whenever it is shut out
            sock = None
            while not stop.is_set():
                try:
                    sock = sock or self.connect()
                    sock.send(b"{")
                except OSError:
                    sock = None
                    continue
                stop.wait(1)
            if sock:
                sock.close()

        writer = threading.Thread(target=slow_writer)
        writer.start()
        try:
            before = len(oauth_events(self.s))
            link = "pendula://auth/callback#access_token=busy"
            launch = threading.Thread(target=lambda: self.second(link))
            launch.start()
            h.wait_for(lambda: oauth_events(self.s)[before:], "the link within 2 s", deadline=2)
            launch.join()
            self.assertEqual(self.settled_events(before, "pendula://marker/2"), [[link]])
        finally:
            stop.set()
            writer.join()
            for sock in held:
                sock.close()

    def test_a_resend_with_the_same_id_is_delivered_once(self):
        before = len(oauth_events(self.s))
        message_id = uuid.uuid4().hex
        link = "pendula://auth/callback#access_token=resent"
        self.assertTrue(self.send_raw(message_id, [link]))
        self.assertTrue(self.send_raw(message_id, [link]))
        self.assertEqual(self.settled_events(before, "pendula://marker/3"), [[link]])

    def test_links_of_other_schemes_over_the_socket_are_dropped(self):
        before = len(oauth_events(self.s))
        raw_before = len(raw_events(self.s))
        foreign = ["https://example.com/auth/callback#access_token=x", "javascript:alert(1)",
                   "file:///etc/passwd", "pendula-evil://auth/callback#access_token=x"]
        # Only foreign links: answered, and nothing reaches the page.
        self.assertTrue(self.send_raw(uuid.uuid4().hex, foreign))
        mixed = [foreign[0], "PENDULA://auth/callback#access_token=ok", foreign[1], foreign[3]]
        self.assertTrue(self.send_raw(uuid.uuid4().hex, mixed))
        self.assertEqual(self.settled_events(before, "pendula://marker/4"),
                         [["pendula://auth/callback#access_token=ok"]])
        self.assertEqual(raw_events(self.s)[raw_before:],
                         [["PENDULA://auth/callback#access_token=ok"], ["pendula://marker/4"]])

    def test_the_second_copy_starts_no_thread(self):
        if not shutil.which("gdb"):
            self.skipTest("gdb is not installed")
        # Libraries may start threads of their own while they are loaded (WebKit's
        # allocator does); from main() on, the second copy must start none.
        r = self.second("pendula://auth/callback#access_token=traced",
                        wrap=("gdb", "-q", "-batch", "-ex", "break main", "-ex", "run",
                              "-ex", "break pthread_create", "-ex", "continue", "-ex", "bt", "--args"),
                        env={"ASAN_OPTIONS": "detect_leaks=0"})  # the leak check cannot run under ptrace
        out = r.stdout
        started = out.find("hit Breakpoint 2")
        self.assertEqual(started, -1, "a thread started from main():\n" + out[started:started + 2000])
        self.assertIn("Tracker is already running", out + r.stderr)
        self.assertIn("exited normally", out, out + r.stderr)

if __name__ == "__main__":
    h.main(globals())
