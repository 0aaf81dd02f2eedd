"""The connection breaking and coming back on a real GNOME Shell session, for the program on
Xwayland and as a native Wayland client: the main window's status line follows the watchdog
(connected, repairing, connected again), and the Shell's own notification service puts the
news that it broke and then, in its place, the news that it is back into the message tray."""

import contextlib
import unittest

import gnome_shell as g
import harness
import ui_support as u

PROBE_PORT = 18080   # the test build's probe address (plain HTTP, through the core)
DIRECT_PORT = 18444  # the test build's direct probe address (HTTPS, verified)
# Two failed probes and the repair take about three watchdog cycles (15 s each in a release
# build, harness.watchdog_cycle() in the build under test); the bounds leave room for a loaded
# machine.
BREAK_BOUND = 90
REPAIR_BOUND = 60


class Health(g.ShellCase):
    def ours(self, entries):
        return [e for e in entries if e[0] == u.text("app_title")]

    def test_status_line_and_the_trays_notifications(self):
        lost = (u.text("app_title"), u.message("notice_lost_title"),
                u.message("notice_lost_body"))
        restored = (u.text("app_title"), u.message("notice_restored_title"),
                    u.message("notice_restored_body"))
        for mode in g.MODES:
            with self.subTest(mode=mode), contextlib.ExitStack() as stack:
                g.reset(self.s, mode)
                stack.callback(u.kill_cores, self.s)
                account = stack.enter_context(u.FakeAccountServer())
                stack.enter_context(u.FakeService(PROBE_PORT, {"/generate_204": {"status": 204}}))
                stack.enter_context(u.FakeService(
                    DIRECT_PORT, {"/": {"status": 200, "body": "reachable"}}, tls=True))
                u.logged_in(self.s)
                seen_before = len(self.s.notices())
                tray_before = self.ours(self.s.tray())  # an earlier case's news stays there
                p = self.s.start()
                stack.callback(u.end, p)
                main = self.s.wait_window(u.main_title())
                g.connect(self, self.s, p, main)

                # The account server down and the core killed: two failed probes, the repair.
                account.close()
                u.kill_cores(self.s)
                self.assertTrue(g.status_shows(self.s, p, "status_repairing", BREAK_BOUND),
                                f"no repairing status; said: {p.stdout_text()}")
                self.assertTrue(g.status_shows(self.s, p, "status_working", REPAIR_BOUND),
                                f"not connected again; said: {p.stdout_text()}")
                # The restored news replaces the lost one in place, so the tray holds the lost
                # one only for the repair's few seconds: what it took in is read from the Shell.
                self.assertTrue(harness.wait_until(
                    lambda: self.ours(self.s.notices()[seen_before:]) == [lost, restored], 10),
                    self.s.notices()[seen_before:])
                self.assertEqual(self.ours(self.s.tray()), tray_before + [restored])

                self.s.close_window(main)
                self.assertEqual(p.wait(15), 0)
                self.assertEqual(g.proxy_mode(self.s), "'none'")


if __name__ == "__main__":
    unittest.main(verbosity=2)
