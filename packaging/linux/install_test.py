"""`cmake --install` into a temporary prefix lays out the program, its desktop entry
(the handler of pendula: links), its icons, its software-centre metadata, its manual page
and its documents."""
import configparser
import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD = None


class Install(unittest.TestCase):
    def test_prefix_layout(self):
        with tempfile.TemporaryDirectory() as prefix:
            r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            program = os.path.join(prefix, "bin", "pendula-tracker")
            self.assertTrue(os.access(program, os.X_OK))
            # It finds its private library (the engine's settings) where it was installed,
            # not in the build tree.
            env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
            ran = subprocess.run([program, "--version"], capture_output=True, text=True, env=env, timeout=30)
            self.assertEqual(ran.returncode, 0, ran.stderr)
            r = subprocess.run(["ldd", program], capture_output=True, text=True)
            self.assertIn(os.path.join(prefix, "bin", "..", "lib", "pendula-tracker", "lib",
                                       "libpendula-engine-settings.so"), r.stdout)
            # Where the program looks for the web process's module: ../lib/pendula-tracker.
            module = os.path.join(prefix, "lib", "pendula-tracker", "web-process", "libpendula-web-process.so")
            with open(module, "rb") as f:
                self.assertEqual(f.read(4), b"\x7fELF")
            desktop = os.path.join(prefix, "share", "applications", "app.pendula.tracker.desktop")
            validator = shutil.which("desktop-file-validate")
            if validator:
                v = subprocess.run([validator, desktop], capture_output=True, text=True)
                self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
            entry = configparser.ConfigParser(interpolation=None)
            entry.optionxform = str
            entry.read(os.path.join(prefix, "share", "applications", "app.pendula.tracker.desktop"))
            d = entry["Desktop Entry"]
            self.assertEqual(d["MimeType"], "x-scheme-handler/pendula;")
            self.assertEqual(d["Exec"], "pendula-tracker %u")
            self.assertEqual(d["Type"], "Application")
            self.assertEqual(d["Name"], "Pendula Tracker")
            for size in (32, 128, 256):
                icon = os.path.join(prefix, "share", "icons", "hicolor", f"{size}x{size}", "apps",
                                    d["Icon"] + ".png")
                with open(icon, "rb") as f:
                    head = f.read(24)
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(struct.unpack(">II", head[16:24]), (size, size))
            # The software-centre entry names the desktop entry; the manual page and the
            # documents are compressed as a distribution expects them.
            share = os.path.join(prefix, "share")
            with open(os.path.join(share, "metainfo", "app.pendula.tracker.metainfo.xml"), encoding="utf-8") as f:
                self.assertIn("<launchable type=\"desktop-id\">app.pendula.tracker.desktop</launchable>", f.read())
            for gz in (os.path.join(share, "man", "man1", "pendula-tracker.1.gz"),
                       os.path.join(share, "doc", "pendula-tracker", "changelog.gz")):
                with self.subTest(file=gz):
                    self.assertGreater(len(gzip.open(gz).read()), 0)
            with open(os.path.join(share, "doc", "pendula-tracker", "copyright"), encoding="utf-8") as f:
                self.assertTrue(f.readline().startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"))


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    unittest.main()
