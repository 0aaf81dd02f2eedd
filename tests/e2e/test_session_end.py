"""The session's end while the connection is busy: a second signal during the clean-up, a
signal while a box waits for the user, and a signal while the start repairs the proxy that a
killed program left on. Either way the proxy ends off, no core is left and the program ends
by itself. (The plain roads, per signal and with the display taken away, run
on a real GNOME Shell session in test_gnome_session_end.py.)"""

import os
import signal
import unittest

import harness
import ui_support as u

# Every settings step takes this long, so that the second signal lands inside one.
SLOW_STEP_S = 1.5


class SessionEndUnderWay(harness.SessionCase):
    def setUp(self):
        u.reset(self.s)
        u.logged_in(self.s)
        self.account = u.FakeAccountServer().__enter__()
        self.addCleanup(self.account.__exit__, None, None, None)
        self.addCleanup(u.kill_cores, self.s)

    def start(self, **kw):
        p = self.s.start(**kw)
        self.addCleanup(u.end, p)
        main = self.s.wait_window(u.main_title())
        u.wait_config(self.s)
        return p, main

    def test_second_signal_does_not_cut_the_switch_off(self):
        tools = u.ToolLog(self.s, gsettings_delay=SLOW_STEP_S)
        self.addCleanup(tools.close)
        p, main = self.start(path_dirs=tools.path_dirs())
        self.s.press(main, *u.MAIN_CONNECT)
        u.acknowledge(self.s, "Information", timeout=30)
        os.kill(p.pid, signal.SIGTERM)
        # The switch-off's one step is under way: a logout's second SIGTERM, and a Ctrl+C,
        # which a terminal sends to the whole process group, the settings step included.
        self.assertTrue(harness.wait_until(
            lambda: "mode none" in " ".join(tools.calls("gsettings")), 5))
        os.kill(p.pid, signal.SIGTERM)
        os.killpg(p.pid, signal.SIGINT)
        self.assertEqual(p.wait(30), 0, p.stderr_text())
        self.assertEqual(self.s.gsettings_get("org.gnome.system.proxy", "mode"), "'none'")
        self.assertEqual(u.cores(self.s), 0)

    def test_signal_while_the_success_box_waits(self):
        p, main = self.start()
        self.s.press(main, *u.MAIN_CONNECT)
        u.wait_box(self.s, "Information")
        os.kill(p.pid, signal.SIGTERM)
        # Nobody will read the box: the end does not wait for it.
        self.assertEqual(p.wait(30), 0, p.stderr_text())
        self.assertEqual(self.s.gsettings_get("org.gnome.system.proxy", "mode"), "'none'")
        self.assertEqual(u.cores(self.s), 0)

    def test_after_a_kill_the_next_start_ends_the_core_and_its_end_switches_off(self):
        """A program killed while connected leaves its core serving and the proxy on. The next
        start ends that core before its window; a signal during its repair of the dead proxy
        (the settings read under way) still ends with the proxy off."""
        p, main = self.start()
        self.s.press(main, *u.MAIN_CONNECT)
        u.acknowledge(self.s, "Information", timeout=30)
        os.kill(p.pid, signal.SIGKILL)
        p.wait(10)
        self.assertEqual(u.cores(self.s), 1)
        self.assertEqual(self.s.gsettings_get("org.gnome.system.proxy", "mode"), "'manual'")

        tools = u.ToolLog(self.s, gsettings_delay=SLOW_STEP_S)
        self.addCleanup(tools.close)
        p = self.s.start(path_dirs=tools.path_dirs())
        self.addCleanup(u.end, p)
        self.assertTrue(harness.wait_until(lambda: tools.calls("gsettings"), 30))
        self.assertEqual(tools.calls("gsettings")[0].split(" cores=")[0],
                         "gsettings list-recursively org.gnome.system.proxy")
        self.assertEqual(u.cores(self.s), 0)
        os.kill(p.pid, signal.SIGTERM)
        self.assertEqual(p.wait(30), 0, p.stderr_text())
        self.assertEqual(self.s.gsettings_get("org.gnome.system.proxy", "mode"), "'none'")
        self.assertEqual(u.cores(self.s), 0)


if __name__ == "__main__":
    unittest.main()
