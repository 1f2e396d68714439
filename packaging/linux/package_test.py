"""The .deb built from a build folder by its CPack configuration: its control fields and
Depends, lintian and the metadata validators, its file tree, and a whole install, run
and purge with dpkg inside a scratch root, so the test machine itself never gets the
program or its pendula: handler."""
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

BUILD = None
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(argv, timeout=120, **kw):
    """Runs a tool to its end within a deadline; a hang fails the test with its name."""
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{argv[0]} did not finish within {timeout} s: {' '.join(argv)}")


def settings():
    with open(os.path.join(ROOT, "config", "settings.json"), encoding="utf-8") as f:
        return json.load(f)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="pendula-deb-")
        cls.settings = settings()
        cls.version = cls.settings["version"]
        cls.arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        out = os.path.join(cls.scratch, "out")
        r = run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-G", "DEB", "-B", out],
                timeout=300)
        if r.returncode != 0:
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise AssertionError("cpack failed:\n" + r.stdout + r.stderr)
        cls.debs = sorted(n for n in os.listdir(out) if n.endswith(".deb"))
        cls.deb = os.path.join(out, f"pendula-tracker_{cls.version}_{cls.arch}.deb")
        if not os.path.isfile(cls.deb):
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise AssertionError(f"cpack made {cls.debs}, not {os.path.basename(cls.deb)}")
        cls.tree = os.path.join(cls.scratch, "tree")
        r = run(["dpkg-deb", "-x", cls.deb, cls.tree])
        if r.returncode != 0:
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise AssertionError("dpkg-deb -x failed: " + r.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def field(self, name):
        r = run(["dpkg-deb", "-f", self.deb, name])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def test_one_package_and_nothing_else(self):
        self.assertEqual(self.debs, [os.path.basename(self.deb)])

    def test_control_fields(self):
        cases = [
            ("Package", r"pendula-tracker"),
            ("Version", re.escape(self.version)),
            ("Architecture", re.escape(self.arch)),
            ("Section", r"utils"),
            ("Priority", r"optional"),
            ("Maintainer", r"[^<>]+ <[^@<>\s]+@[^@<>\s]+>"),
            ("Homepage", r"https://\S+"),
            # a synopsis, then an extended description of indented lines
            ("Description", r"[a-z][^\n]{9,79}(\n [^\n]+)+"),
        ]
        for name, pattern in cases:
            with self.subTest(field=name):
                self.assertRegex(self.field(name), re.compile(r"\A" + pattern + r"\Z"))

    def test_depends_names_the_runtime_libraries_and_the_tools_it_runs(self):
        depends = [d.strip() for d in self.field("Depends").split(",")]
        names = {re.match(r"[a-z0-9.+-]+", d).group(0) for d in depends}
        # Debian's 64-bit time transition renamed these with a t64 suffix.
        for wanted in ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libjavascriptcoregtk-4.1-0",
                       "libglib2.0-0", "libc6", "libstdc++6", "libturbojpeg0", "libxi6",
                       "xdg-utils", "scrot", "x11-utils", "xdotool"]:
            with self.subTest(package=wanted):
                self.assertTrue(wanted in names or wanted + "t64" in names, f"{wanted} not in {depends}")
        webkit = [d for d in depends if d.startswith("libwebkit2gtk-4.1-0")]
        self.assertEqual(len(webkit), 1, depends)
        self.assertRegex(webkit[0], r"\(>= [0-9]", "the WebKitGTK dependency carries a minimum version")

    def test_dependencies_are_installable_here(self):
        r = run(["apt-get", "satisfy", "--simulate", "-q", self.field("Depends")], timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_lintian_reports_no_errors(self):
        r = run(["lintian", "--fail-on", "error", "--display-info", "--tag-display-limit", "0", self.deb],
                timeout=300)
        tags = [line for line in r.stdout.splitlines() if re.match(r"[EWIPX]: ", line)]
        if tags:
            print("lintian:\n" + "\n".join(tags), file=sys.stderr)
        self.assertEqual([t for t in tags if t.startswith("E: ")], [])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_file_tree(self):
        r = run(["dpkg-deb", "-c", self.deb])
        self.assertEqual(r.returncode, 0, r.stderr)
        entries = {}
        for line in r.stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            entries[path.removeprefix(".")] = (mode, owner)
        for path, (mode, owner) in entries.items():
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
                self.assertTrue(path.startswith("/usr/"), "everything lives under /usr")
                if mode.startswith("d"):
                    self.assertEqual(mode, "drwxr-xr-x")
        icon = "/usr/share/icons/hicolor/{0}x{0}/apps/" + self.settings["applicationIdentifier"] + ".png"
        expected = {
            "/usr/bin/pendula-tracker": "-rwxr-xr-x",
            "/usr/lib/pendula-tracker/web-process/libpendula-web-process.so": "-rw-r--r--",
            "/usr/lib/pendula-tracker/lib/libpendula-engine-settings.so": "-rw-r--r--",
            "/usr/share/applications/app.pendula.tracker.desktop": "-rw-r--r--",
            "/usr/share/metainfo/app.pendula.tracker.metainfo.xml": "-rw-r--r--",
            "/usr/share/man/man1/pendula-tracker.1.gz": "-rw-r--r--",
            "/usr/share/doc/pendula-tracker/copyright": "-rw-r--r--",
            "/usr/share/doc/pendula-tracker/changelog.gz": "-rw-r--r--",
            icon.format(32): "-rw-r--r--",
            icon.format(128): "-rw-r--r--",
            icon.format(256): "-rw-r--r--",
        }
        for path, mode in expected.items():
            with self.subTest(path=path):
                self.assertIn(path, entries)
                self.assertEqual(entries[path][0], mode)
        files = sorted(p for p, (m, _) in entries.items() if not m.startswith("d"))
        self.assertEqual(files, sorted(expected))

    def test_program_is_stripped(self):
        for path in (("usr", "bin", "pendula-tracker"),
                     ("usr", "lib", "pendula-tracker", "lib", "libpendula-engine-settings.so"),
                     ("usr", "lib", "pendula-tracker", "web-process", "libpendula-web-process.so")):
            with self.subTest(path=path[-1]):
                r = run(["file", "-b", os.path.join(self.tree, *path)])
                self.assertRegex(r.stdout, r"\bELF\b.*, stripped")

    def test_metadata_and_desktop_entry_validate(self):
        metainfo = os.path.join(self.tree, "usr", "share", "metainfo", "app.pendula.tracker.metainfo.xml")
        desktop = os.path.join(self.tree, "usr", "share", "applications", "app.pendula.tracker.desktop")
        for argv in (["appstreamcli", "validate", "--no-net", "--explain", metainfo],
                     ["desktop-file-validate", desktop]):
            with self.subTest(tool=argv[0]):
                r = run(argv)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(desktop, encoding="utf-8") as f:
            self.assertIn("MimeType=x-scheme-handler/pendula;\n", f.read())
        component = ET.parse(metainfo).getroot()
        self.assertEqual(component.findtext("id"), self.settings["applicationIdentifier"])
        self.assertEqual(component.findtext("launchable"), os.path.basename(desktop))
        self.assertEqual(component.findtext("provides/binary"), "pendula-tracker")
        self.assertIsNotNone(component.findtext("project_license"))
        self.assertEqual(component.find("releases/release[1]").get("version"), self.version)

    def test_changelog_names_this_version(self):
        with gzip.open(os.path.join(self.tree, "usr", "share", "doc", "pendula-tracker", "changelog.gz"),
                       "rt", encoding="utf-8") as f:
            first = f.readline()
        self.assertTrue(first.startswith(f"pendula-tracker ({self.version}) "), first)

    @unittest.skipUnless(os.geteuid() == 0, "installing into a scratch root with dpkg needs root (files owned by root)")
    def test_installs_runs_and_purges_in_a_scratch_root(self):
        root = os.path.join(self.scratch, "root")
        admin = os.path.join(root, "var", "lib", "dpkg")
        for d in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, d))
        for f in ("status", "available"):
            open(os.path.join(admin, f), "w").close()
        before = set(walk(root))
        # Only the libraries of this machine are missing from the scratch root; the
        # program runs against the real ones, found through the normal library path.
        dpkg = ["dpkg", f"--root={root}", f"--log={os.path.join(self.scratch, 'dpkg.log')}"]

        r = run(dpkg + ["--force-depends", "--install", self.deb])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(status(root), "install ok installed")
        listed = run(["dpkg-query", f"--admindir={admin}", "-L", "pendula-tracker"]).stdout.split()
        for path in listed:
            with self.subTest(installed=path):
                self.assertTrue(os.path.lexists(root + path), path)

        home = os.path.join(self.scratch, "home")
        os.mkdir(home)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_RUNTIME_DIR=home, DBUS_SESSION_BUS_ADDRESS="disabled:")
        r = run([os.path.join(root, "usr", "bin", "pendula-tracker"), "--version"], timeout=60, env=env)
        self.assertEqual((r.returncode, r.stdout), (0, f"pendula-tracker {self.version}\n"), r.stderr)

        r = run(dpkg + ["--purge", "pendula-tracker"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(status(root), ("", "not-installed"))
        left = sorted(p for p in set(walk(root)) - before if not p.startswith("var/lib/dpkg/"))
        self.assertEqual(left, [], "files left behind after purge")


def walk(root):
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            yield os.path.relpath(os.path.join(base, name), root)


def status(root):
    r = run(["dpkg-query", f"--admindir={os.path.join(root, 'var', 'lib', 'dpkg')}", "-W",
             "-f", "${db:Status-Abbrev}|${Status}", "pendula-tracker"])
    if r.returncode != 0:
        return ""
    abbrev, _, full = r.stdout.partition("|")
    return "not-installed" if abbrev.startswith("un") else full


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
