"""The autostart check box in the running program: ticking and unticking, the Exec line
for program paths that need escaping and for a start by bare name through PATH, and
connect/disconnect rewriting the entry as the choice file says."""

import os
import shutil
import tempfile
import unittest

import harness
import ui_support as u

LINES = ["[Desktop Entry]", "Type=Application", None, "Hidden=false",
         "X-GNOME-Autostart-enabled=true", "Name=VeraroVUV"]


class Autostart(harness.SessionCase):
    def setUp(self):
        u.reset(self.s)
        u.logged_in(self.s)
        self.entry = os.path.join(self.s.home, ".config", "autostart", "verarovuv.desktop")
        self.addCleanup(u.kill_cores, self.s)

    def start(self, **kw):
        p = self.s.start(**kw)
        self.addCleanup(u.end, p)
        return p, self.s.wait_window(u.main_title())

    def expected_entry(self, exec_line):
        return "".join((line if line is not None else exec_line) + "\n" for line in LINES)

    def entry_text(self):
        with open(self.entry, encoding="utf-8") as f:
            return f.read()

    def tick_then_close(self, p, main, exec_line):
        """The check box ticked writes the entry with exec_line; the window then closes."""
        try:
            self.s.press(main, *u.MAIN_AUTOSTART)
            self.assertTrue(harness.wait_until(lambda: os.path.exists(self.entry), 5))
            self.assertEqual(self.entry_text(), self.expected_entry(exec_line))
            u.close_window(self.s, main)
            self.assertEqual(p.wait(10), 0)
        finally:
            u.end(p)

    def test_tick_writes_the_entry_and_untick_deletes_it(self):
        p, main = self.start()
        self.s.press(main, *u.MAIN_AUTOSTART)
        self.assertTrue(harness.wait_until(
            lambda: os.path.exists(self.entry) and
            os.path.exists(os.path.join(self.s.state_dir, "autostart_state.txt")), 5))
        self.assertEqual(self.entry_text(),
                         self.expected_entry(f"Exec={self.s.program_path()} 1"))
        self.assertEqual(self.s.read_state("autostart_state.txt"), "1")

        self.s.press(main, *u.MAIN_AUTOSTART)
        self.assertTrue(harness.wait_until(
            lambda: self.s.read_state("autostart_state.txt") == "0", 5))
        self.assertFalse(os.path.exists(self.entry))
        self.assertTrue(os.path.isdir(os.path.dirname(self.entry)))

    def test_exec_line_for_program_paths(self):
        base = tempfile.mkdtemp(prefix="verarovuv-paths-")
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        # (directory holding the program, the Exec line worked out by hand)
        cases = [
            ("plain", f"Exec={base}/plain/verarovuv 1"),
            ("with space", f'Exec="{base}/with space/verarovuv" 1'),
            ("a$b", f'Exec="{base}/a\\\\$b/verarovuv" 1'),
            ("a\\b", f'Exec="{base}/a\\\\\\\\b/verarovuv" 1'),
            ("100%", f"Exec={base}/100%%/verarovuv 1"),
        ]
        for dirname, exec_line in cases:
            with self.subTest(dirname=dirname):
                u.reset(self.s)
                u.logged_in(self.s)
                d = os.path.join(base, dirname)
                os.makedirs(d)
                os.chmod(d, 0o755)
                link = os.path.join(d, "verarovuv")
                os.symlink(self.s.program_path(), link)
                # Started through a link: the entry names the link, not its target.
                p, main = self.start(program=link, argv0=link)
                self.tick_then_close(p, main, exec_line)

    def test_start_by_bare_name_through_path(self):
        base = tempfile.mkdtemp(prefix="verarovuv-path-")
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        found, decoy = os.path.join(base, "bin"), os.path.join(base, "decoy")
        for d in (found, decoy):
            os.makedirs(d)
            os.chmod(d, 0o755)
        # The way a user-level install is reached: a link in a bin directory on PATH.
        os.symlink(self.s.program_path(), os.path.join(found, "verarovuv"))
        with open(os.path.join(decoy, "verarovuv"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(decoy, "verarovuv"), 0o755)
        running = os.path.realpath(self.s.program_path())
        # (PATH, the file the Exec line names)
        cases = [
            ([found, "/usr/bin", "/bin"], os.path.join(found, "verarovuv")),
            # The shell would have run the decoy, so the name cannot be traced back to the
            # running program: its own file is named instead.
            ([decoy, found, "/usr/bin", "/bin"], running),
            (["/usr/bin", "/bin"], running),
        ]
        for path_dirs, named in cases:
            with self.subTest(path=path_dirs[0]):
                u.reset(self.s)
                u.logged_in(self.s)
                p, main = self.start(argv0="verarovuv", path_dirs=path_dirs)
                self.tick_then_close(p, main, f"Exec={named} 1")

    def test_entry_after_a_package_upgrade_replaced_the_program_file(self):
        """A package upgrade renames a new file over the running program's: the entry still
        names the path the program was started by, which now holds the new file."""
        base = tempfile.mkdtemp(prefix="verarovuv-upgrade-")
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        lib, bin_dir, decoy = (os.path.join(base, d) for d in ("lib", "bin", "decoy"))
        for d in (lib, bin_dir, decoy):
            os.makedirs(d)
            os.chmod(d, 0o755)
        installed = os.path.join(lib, "verarovuv")
        for name in ("verarovuv", "languages.json", "favicon.ico", "xray", "geoip.dat",
                     "geosite.dat"):
            shutil.copy2(os.path.join(os.path.dirname(self.s.program_path()), name),
                         os.path.join(lib, name))
        os.symlink(installed, os.path.join(bin_dir, "verarovuv"))
        with open(os.path.join(decoy, "verarovuv"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(decoy, "verarovuv"), 0o755)
        # (how the program is started, the file the Exec line names)
        cases = [
            (dict(argv0="verarovuv", path_dirs=[bin_dir, "/usr/bin", "/bin"]),
             os.path.join(bin_dir, "verarovuv")),
            # Not traceable through PATH: the running file's place, which the new file took.
            (dict(argv0="verarovuv", path_dirs=[decoy, bin_dir, "/usr/bin", "/bin"]),
             installed),
            (dict(argv0=installed), installed),
        ]
        for how, named in cases:
            with self.subTest(how=how):
                u.reset(self.s)
                u.logged_in(self.s)
                p, main = self.start(program=installed, **how)
                new_file = os.path.join(lib, ".verarovuv.dpkg-new")
                shutil.copy2(installed, new_file)
                os.rename(new_file, installed)
                self.tick_then_close(p, main, f"Exec={named} 1")

    def test_connect_and_disconnect_rewrite_as_the_choice_says(self):
        server = u.FakeAccountServer().__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        user_entry = "[Desktop Entry]\nExec=/bin/false\n"
        # (content of the choice file at start, whether it ticks the box)
        for choice, ticked in [("1", True), (" 1\n", True), ("0", False), ("11", False),
                               ("", False)]:
            with self.subTest(choice=choice):
                u.reset(self.s)
                u.logged_in(self.s)
                self.s.write_state("autostart_state.txt", choice)
                p, main = self.start()
                try:
                    self.assertTrue(self.s.wait_file(
                        os.path.join(self.s.state_dir, "config.json"), 15))
                    for button in (u.MAIN_CONNECT, u.MAIN_DISCONNECT):
                        u.write_as_user(self.s, self.entry, user_entry)  # the user's edit
                        self.s.press(main, *button)
                        u.acknowledge(self.s, "Information")
                        want_choice = "1" if ticked else "0"
                        want_entry = (self.expected_entry(f"Exec={self.s.program_path()} 1")
                                      if ticked else None)

                        def entry_or_none():
                            return self.entry_text() if os.path.exists(self.entry) else None

                        # The rewrite follows the acknowledged box.
                        harness.wait_until(lambda: entry_or_none() == want_entry, 5)
                        self.assertEqual(entry_or_none(), want_entry)
                        self.assertEqual(self.s.read_state("autostart_state.txt"), want_choice)
                    u.close_window(self.s, main)
                    self.assertEqual(p.wait(10), 0)
                finally:
                    u.end(p)

    def test_failed_rewrite_is_reported_and_the_window_stays_usable(self):
        server = u.FakeAccountServer().__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        self.s.write_state("autostart_state.txt", "1")
        # A file where the autostart directory belongs: every entry operation fails.
        u.write_as_user(self.s, os.path.dirname(self.entry), "in the way")
        p, main = self.start()
        self.assertTrue(self.s.wait_file(os.path.join(self.s.state_dir, "config.json"), 15))

        def reported():
            return len([l for l in p.stderr_text().splitlines() if "autostart" in l])

        # Connect goes through (the disconnect button works afterwards), then the rewrite fails:
        # said on standard error and, with the catalogue's words and the reason, in a box.
        words = u.message("autostart_failed").split("{failure}")[0].strip()
        for n, button in enumerate([u.MAIN_CONNECT, u.MAIN_DISCONNECT, u.MAIN_AUTOSTART], 1):
            self.s.press(main, *button)
            if button != u.MAIN_AUTOSTART:
                # The error box follows at once: the next alert may come before this one goes.
                u.wait_box(self.s, "Information")
                self.s.click_at(self.s.find_controls("push button", within=("alert", None))[0])
                self.assertTrue(harness.wait_until(
                    lambda: not self.s.find_windows(u.title_regex("Information")), 10))
            u.wait_box(self.s, "Error")
            labels = "\n".join(harness.accessible_labels(self.s, pid=p.pid))
            self.assertIn(words, labels)
            self.assertIn("autostart", labels)
            u.acknowledge(self.s, "Error")
            self.assertTrue(harness.wait_until(lambda: reported() >= n, 5), p.stderr_text())
            self.assertEqual(self.s.read_state("autostart_state.txt"), "1")
        self.assertTrue(p.running())
        u.close_window(self.s, main)
        self.assertEqual(p.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
