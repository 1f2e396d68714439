"""pendula-tracker as a process: crash recovery, quitting, failure status, scheme
registration and the Wayland note."""
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

APP = None


def service_of(pid):
    name = f"org.kde.StatusNotifierItem-{pid}-1"
    return h.wait_for(lambda: h.tray_service() == name and name, f"the tray item of {pid}")


def quit_via_menu(service):
    item = [i for i, label in h.menu_items(service) if label == "Quit Pendula"][0]
    h.menu_click(service, item)


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.box = h.Sandbox()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.box.close()

    def start(self, env=None, *args):
        log = open(self.box.path(f"stderr-{len(self.procs)}.log"), "w")
        p = subprocess.Popen([APP, *args], env=env or self.box.env, stdout=subprocess.DEVNULL, stderr=log)
        log.close()
        p.stderr_path = log.name
        self.procs.append(p)
        return p

    def test_killed_copy_leaves_nothing_that_blocks_the_next(self):
        first = self.start()
        service_of(first.pid)
        support = self.box.path("home/.local/share/app.pendula.tracker")
        first.send_signal(signal.SIGKILL)
        first.wait()
        self.assertTrue(os.path.exists(os.path.join(support, "instance.lock")))
        self.assertTrue(os.path.exists(os.path.join(support, "instance.sock")))
        second = self.start()
        service = service_of(second.pid)
        # The new copy owns a fresh socket: a further launch reaches it.
        r = subprocess.run([APP], env=self.box.env, capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0)
        self.assertIn("already running", r.stderr)
        self.assertIsNone(second.poll())
        self.assertEqual(os.path.getsize(os.path.join(support, "instance.lock")), 0)
        quit_via_menu(service)
        self.assertEqual(second.wait(20), 0)

    def test_local_storage_survives_a_crash(self):
        s = h.Session(APP, env=self.box.env)
        try:
            h.wait_page(s)
            s.execute("localStorage.setItem('crewloom_offline_sessions', '[1,2,3]');")
            wid = h.main_window()
            pid = h.window_pid(wid)
            os.kill(pid, signal.SIGKILL)
            h.wait_for(lambda: not h.window_ids(), "the killed copy to vanish")
        finally:
            s.close()
        self.assertTrue(os.path.isdir(self.box.path("home/.local/share/app.pendula.tracker/webdata")))
        s = h.Session(APP, env=self.box.env)
        try:
            h.wait_page(s)
            self.assertEqual(s.execute("return localStorage.getItem('crewloom_offline_sessions');"), "[1,2,3]")
        finally:
            s.close()

    def test_scheme_is_registered_with_the_desktop_at_setup(self):
        p = self.start()
        service = service_of(p.pid)
        entry = self.box.path("home/.local/share/applications/app.pendula.tracker.desktop")
        text = h.wait_for(lambda: h.read_text(entry), "the desktop entry")
        self.assertIn("MimeType=x-scheme-handler/pendula;", text)
        self.assertIn(f'Exec="{os.path.realpath(APP)}" %u', text)
        query = lambda: subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/pendula"],
                                       env=self.box.env, capture_output=True, text=True).stdout.strip()
        h.wait_for(lambda: query() == "app.pendula.tracker.desktop", "xdg-mime to name the program")
        quit_via_menu(service)
        self.assertEqual(p.wait(20), 0)

    def test_the_web_process_loads_the_module_of_the_programs_own_tree(self):
        module = "libpendula-web-process.so"
        built = os.path.join(os.path.dirname(os.path.realpath(APP)), "web-process", module)
        installed = self.box.path("prefix")
        os.makedirs(os.path.join(installed, "bin"))
        os.makedirs(os.path.join(installed, "lib", "pendula-tracker", "web-process"))
        shutil.copy(APP, os.path.join(installed, "bin"))
        shutil.copy(built, os.path.join(installed, "lib", "pendula-tracker", "web-process"))
        alone = self.box.path("alone")
        os.makedirs(alone)
        shutil.copy(APP, alone)
        name = os.path.basename(APP)
        cases = [("build tree", APP, built),
                 ("installed", os.path.join(installed, "bin", name),
                  os.path.join(installed, "lib", "pendula-tracker", "web-process", module)),
                 ("no module", os.path.join(alone, name), None)]
        for layout, program, expected in cases:
            with self.subTest(layout=layout):
                p = subprocess.Popen([program], env=self.box.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
                self.procs.append(p)
                try:
                    service = service_of(p.pid)
                    web = h.wait_for(lambda: h.web_process_of(p.pid), "the web process")
                    def modules():
                        with open(f"/proc/{web}/maps") as f:
                            lines = [line.rstrip() for line in f]
                        # WebKit's own bundle comes first; it is what loads the folder's modules.
                        if not any("libwebkit2gtkinjectedbundle" in line for line in lines):
                            return None
                        found = {line.split()[-1] for line in lines if line.endswith(module)}
                        return ("loaded", found) if found or not expected else None
                    _, mapped = h.wait_for(modules, "the web process to load its modules")
                    self.assertEqual(mapped, {os.path.realpath(expected)} if expected else set())
                    quit_via_menu(service)
                    self.assertEqual(p.wait(20), 0)
                finally:
                    # A copy left running would take the next one's lock.
                    if p.poll() is None:
                        p.kill()
                        p.wait()

    def test_the_engine_runs_interpreted_on_the_c_library_allocator(self):
        # No compiled script: the web process holds no code it wrote itself (anonymous
        # executable memory), however long the page has run. Its garbage is marked by the
        # collector alone: no helper thread per core wakes for each collection. The program
        # and the web process allocate through the C library.
        s = h.Session(APP, env=self.box.env)
        try:
            h.wait_page(s)
            s.execute_async("const done = arguments[0]; let n = 0; for (let i = 0; i < 3e6; i++) n += i & 7; done(n);")
            # Enough short-lived objects for the collector to run several times.
            s.execute_async("const done = arguments[0]; let keep = 0; for (let i = 0; i < 2e5; i++) keep += [i, {i}].length; done(keep);")
            wid = h.main_window()
            pid = h.window_pid(wid)
            web = h.wait_for(lambda: h.web_process_of(pid), "the web process")
            with open(f"/proc/{web}/maps") as f:
                unnamed_code = [line.split()[:2] for line in f
                                if len(line.split()) == 5 and "x" in line.split()[1]]
            self.assertEqual(unnamed_code, [])
            for process in (pid, web):
                names = []
                for tid in os.listdir(f"/proc/{process}/task"):
                    try:
                        with open(f"/proc/{process}/task/{tid}/comm") as f:
                            names.append(f.read().strip())
                    except FileNotFoundError:
                        pass  # a thread that ended meanwhile
                self.assertNotIn("HeapHelper", names, f"threads of {process}: {sorted(names)}")
                # The C library's allocator serves the engine: its own reserves tens of GiB
                # of address space for its cages as its libraries load.
                with open(f"/proc/{process}/status") as f:
                    size_kib = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
                self.assertLess(size_kib, 32 * 1024 * 1024, f"address space of {process}")
        finally:
            s.close()

    def test_without_a_display_the_status_is_101_with_one_line(self):
        env = dict(self.box.env)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        r = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 101)
        lines = [line for line in r.stderr.splitlines() if line.startswith("[Pendula]")]
        # The capability report first (nothing is measured without a display), then the
        # one line of the failure.
        self.assertEqual(lines[0], "[Pendula] Session: x11", r.stderr)
        report = [line for line in lines[1:] if line.startswith("[Pendula]   ")]
        self.assertEqual(len(report), 4, r.stderr)
        for line in report:
            self.assertIn("not measured - no X display (DISPLAY is not set)", line)
        rest = lines[1 + len(report):]
        self.assertEqual(len(rest), 1, r.stderr)
        self.assertIn("running the application", rest[0])

    def test_a_wayland_session_whose_compositor_cannot_be_reached_runs_on_x11_and_says_so(self):
        env = dict(self.box.env, WAYLAND_DISPLAY="wayland-test-0", XDG_SESSION_TYPE="wayland")
        p = self.start(env)
        service = service_of(p.pid)
        h.wait_for(lambda: h.window_ids(), "the window on X11")
        quit_via_menu(service)
        self.assertEqual(p.wait(20), 0)
        err = h.read_text(p.stderr_path)
        self.assertIn("[Pendula] Session: wayland\n", err)
        self.assertIn("[Pendula]   screenshots: partly measured - the compositor offers no screencopy "
                      "(cannot connect to the Wayland compositor (wayland-test-0)", err)
        self.assertIn("only X11 (XWayland) applications are seen", err)


if __name__ == "__main__":
    h.main(globals())
