"""A session end on a real GNOME Shell session never leaves the desktop on a dead proxy.

A logout ends the program with a signal (systemd or the session manager sends SIGTERM; a
terminal's end SIGHUP; Ctrl+C SIGINT), or takes its display away (the Shell, and Xwayland
with it, ending). While connected, each must switch the proxy off and stop the core before
the program ends, as its close does; while not connected it ends at once and touches no
setting. Every application of the next session reads those settings."""

import os
import signal
import unittest

import gnome_shell as g
import harness
import ui_support as u

# An upper bound for waiting, not a speed claim: a sanitized program's leak check at exit
# takes several seconds more.
QUICK_END = 1.5
SANITIZED_EXTRA = 8


class SessionEnd(g.ShellCase):
    def setUp(self):
        self.account = u.FakeAccountServer().__enter__()
        self.addCleanup(self.account.__exit__, None, None, None)
        self.addCleanup(u.kill_cores, self.s)

    def start_main(self, mode):
        g.reset(self.s, mode)
        u.logged_in(self.s)
        p = self.s.start()
        self.addCleanup(u.end, p)
        return p, self.s.wait_window(u.main_title())

    def test_signal_while_connected_switches_the_proxy_off(self):
        for mode in g.MODES:
            for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
                with self.subTest(mode=mode, signal=sig.name):
                    p, main = self.start_main(mode)
                    try:
                        g.connect(self, self.s, p, main)
                        os.kill(p.pid, sig)
                        status = p.wait(30)
                        self.assertEqual(g.proxy_mode(self.s), "'none'")
                        self.assertEqual(u.cores(self.s), 0)
                        self.assertEqual(status, 0, p.stderr_text()[-2000:])
                    finally:
                        u.end(p)

    def test_sigterm_while_not_connected_ends_at_once_and_touches_no_setting(self):
        for mode in g.MODES:
            with self.subTest(mode=mode):
                p, main = self.start_main(mode)
                try:
                    self.s.run(["gsettings", "set", "org.gnome.system.proxy", "mode", "auto"])
                    u.wait_config(self.s)
                    self.assertTrue(g.status_shows(self.s, p, "status_not_connected", 15))
                    bound = QUICK_END + (SANITIZED_EXTRA if u.sanitized(p.pid) else 0)
                    os.kill(p.pid, signal.SIGTERM)
                    status = p.wait(bound)
                    self.assertEqual(g.proxy_mode(self.s), "'auto'")
                    self.assertEqual(u.cores(self.s), 0)
                    self.assertEqual(status, 0)
                finally:
                    u.end(p)


class ShellEnd(unittest.TestCase):
    def test_shell_killed_while_connected_on_xwayland(self):
        with g.ShellSession("x11") as s, u.FakeAccountServer():
            self.addCleanup(u.kill_cores, s)
            u.logged_in(s)
            p = s.start()
            self.addCleanup(u.end, p)
            main = s.wait_window(u.main_title())
            g.connect(self, s, p, main)
            s.kill_shell()
            # The display is gone; what status the program ends with is the toolkit's.
            self.assertTrue(harness.wait_until(lambda: not p.running(), 30),
                            "the program outlived its display")
            self.assertEqual(g.proxy_mode(s), "'none'")
            self.assertEqual(u.cores(s), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
