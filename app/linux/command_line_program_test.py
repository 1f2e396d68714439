"""The built program answers --help, --version and bad arguments on its own, before it starts
anything: run with no display and a fresh home, it opens no display (none is set) and
creates no file or folder."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

APP = None
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEADLINE = 60  # seconds for one run; a run that starts the program instead of answering may hang


def settings():
    with open(os.path.join(ROOT, "config", "settings.json"), encoding="utf-8") as f:
        return json.load(f)


def tree(root):
    found = set()
    for parent, dirs, files in os.walk(root):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(parent, name), root))
    return found


class Home:
    """Empty home, data, config, cache, runtime and temporary folders, and no display."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="pendula-cli-")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        for key, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                         ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime"), ("TMPDIR", "tmp")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700)
            self.env[key] = path
        self.before = tree(self.root)

    def created(self):
        return sorted(tree(self.root) - self.before)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def run(home, args, stdout=subprocess.PIPE):
    try:
        return subprocess.run([APP, *args], env=home.env, stdout=stdout, stderr=subprocess.PIPE,
                              text=True, timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"pendula-tracker {args} did not end within {DEADLINE} s: it started "
                             "instead of answering") from None


UNKNOWN = "pendula-tracker: unknown option '{}' (try --help)\n"
NOT_A_LINK = "pendula-tracker: argument {} is not a pendula: link (try --help)\n"
LINK = "pendula://auth/callback#access_token=abc"


class AnsweredBeforeStart(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)

    def test_answers_without_a_display_or_a_file(self):
        version = "pendula-tracker {}\n".format(settings()["version"])
        help_start = "Pendula Tracker: "
        # (arguments, exit status, standard output (None: the help text), standard error)
        cases = [
            (["--version"], 0, version, ""),
            ([LINK, "--version", "--help"], 0, version, ""),
            (["--help"], 0, None, ""),
            (["--help", "--no-such-option"], 0, None, ""),
            (["--automation", "--help"], 0, None, ""),
            (["--foo"], 2, "", UNKNOWN.format("--foo")),
            ([LINK, "--foo", "--help"], 2, "", UNKNOWN.format("--foo")),
            (["-h"], 2, "", UNKNOWN.format("-h")),
            (["--display=:0"], 2, "", UNKNOWN.format("--display=:0")),
            (["--sync"], 2, "", UNKNOWN.format("--sync")),
            (["build/ci"], 2, "", NOT_A_LINK.format(1)),
            ([LINK, "https://example.com/#access_token=secret"], 2, "", NOT_A_LINK.format(2)),
            (["--", "--help"], 2, "", NOT_A_LINK.format(2)),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = run(self.home, args)
                self.assertEqual((r.returncode, r.stderr), (status, err), r.stdout)
                if out is None:
                    self.assertTrue(r.stdout.startswith(help_start), r.stdout)
                    self.assertIn("\nUsage: pendula-tracker [--help] [--version] [pendula:LINK...]\n",
                                  r.stdout)
                else:
                    self.assertEqual(r.stdout, out)
                self.assertEqual(self.home.created(), [], "created by " + " ".join(args))

    def test_an_answer_that_cannot_be_written_is_a_failure(self):
        with open("/dev/full", "w") as full:
            for args in (["--version"], ["--help"]):
                with self.subTest(args=args):
                    r = run(self.home, args, stdout=full)
                    self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(self.home.created(), [])

    def test_a_plain_start_does_create_the_data_folder(self):
        # The control for the checks above: the same sandbox does see what a real start makes.
        r = run(self.home, [LINK])
        self.assertNotEqual(r.returncode, 0, r.stderr)
        self.assertIn(os.path.join("data", settings()["applicationIdentifier"]), self.home.created(),
                      r.stderr)

    def test_help_starts_no_thread(self):
        if not shutil.which("gdb"):
            self.skipTest("gdb is not installed")
        r = subprocess.run(["gdb", "-q", "-batch", "-ex", "break main", "-ex", "run",
                            "-ex", "break pthread_create", "-ex", "continue", "--args", APP, "--help"],
                           env={**self.home.env, "ASAN_OPTIONS": "detect_leaks=0"},
                           capture_output=True, text=True, timeout=DEADLINE * 2)
        started = r.stdout.find("hit Breakpoint 2")
        self.assertEqual(started, -1, "a thread started from main():\n" + r.stdout[started:started + 2000])
        self.assertIn("Usage: pendula-tracker", r.stdout, r.stdout + r.stderr)
        self.assertIn("exited normally", r.stdout, r.stdout + r.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("rest", nargs="*")
    opts = parser.parse_args()
    APP = os.path.abspath(opts.app)
    unittest.main(argv=[sys.argv[0], *opts.rest])
