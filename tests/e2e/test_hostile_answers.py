"""Outsize input in the running program: a region of a megabyte from the account server does
not widen the main window, and a saved code of 50 MB is neither taken nor held."""

import os
import unittest

import harness
import ui_support as u


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


class OutsizeInput(harness.SessionCase):
    def setUp(self):
        u.reset(self.s)
        self.addCleanup(u.kill_cores, self.s)

    def test_megabyte_region_keeps_the_window_size(self):
        u.logged_in(self.s)
        zone = "x" * 1000000
        server = u.FakeAccountServer(answer={"zone": zone, "v2rayurl": u.SHARE_LINK}).__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        p = self.s.start(unset=["NO_AT_BRIDGE"])
        self.addCleanup(u.end, p)
        main = self.s.wait_window(u.main_title())
        self.assertTrue(self.s.wait_file(os.path.join(self.s.state_dir, "config.json"), 30))
        prefix = u.text("current_region") + ": "
        labels = []

        def region_shown():
            labels[:] = [t for t in harness.accessible_labels(self.s, pid=p.pid)
                         if t.startswith(prefix)]
            return bool(labels) and labels[0] != prefix + "..."
        self.assertTrue(harness.wait_until(region_shown, 30, interval=1), labels)
        # The text the label was given is short; what it shows is cut further by the window.
        self.assertLess(len(labels[0]), len(prefix) + 100)
        u.settle(1.0)
        _, _, width, height = self.s.window_geometry(main)
        self.assertLessEqual(width, 400)
        self.assertLessEqual(height, 500)

    def start_with_saved_code(self, size):
        """Peak memory of a start with a saved code of size bytes and the marker, once the
        login window is up."""
        u.reset(self.s)
        self.s.write_state("uuid.txt", "c" * size, mode=0o600)
        self.s.write_state("auto_login.txt", "1")
        p = self.s.start()
        try:
            # No auto-login: the login window asks for a code instead.
            self.s.wait_window(u.login_title())
            u.settle(1.0)
            self.assertEqual(self.s.find_windows(u.main_title()), [])
            return peak_rss_kib(p.pid)
        finally:
            u.end(p)

    def test_fifty_megabyte_saved_code_counts_as_none(self):
        server = u.FakeAccountServer().__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        just_over = self.start_with_saved_code(4097)
        absurd = self.start_with_saved_code(50 << 20)
        self.assertEqual(server.requests(), [])
        # Neither read nor put into the entry: the 50 MB never reach the process's memory.
        self.assertLess(absurd, just_over + 25 * 1024, (just_over, absurd))


if __name__ == "__main__":
    unittest.main()
