"""The start at login on a real GNOME Shell session, for the program on Xwayland and as a
native Wayland client: started by the autostart entry (argument "1") with a saved login, the
main window comes up minimised, as the Shell sees it, the program connects by itself and says
so in a box of its own that leaves the window minimised, and the dash brings the window back."""

import unittest

import gnome_shell as g
import harness
import ui_support as u


class Autostart(g.ShellCase):
    def test_minimised_and_connected_by_itself(self):
        for mode in g.MODES:
            with self.subTest(mode=mode):
                g.reset(self.s, mode)
                server = u.FakeAccountServer().__enter__()
                self.addCleanup(server.__exit__, None, None, None)
                self.addCleanup(u.kill_cores, self.s)
                u.logged_in(self.s)
                p = self.s.start(args=["1"])
                try:
                    main = self.s.wait_window(u.main_title(), visible=False)
                    # Its first state: a minimised window never showed itself to the user.
                    self.assertTrue(self.s.is_iconified(main), self.s.windows())
                    # The "connected" box stands on its own, drawn and in front, and leaves
                    # the window minimised, while it is open and after it.
                    u.wait_box(self.s, "Information", timeout=30)
                    box = self.s.window(self.s.find_windows(u.title_regex("Information"))[0])
                    self.assertTrue(box["shown"] and box["focused"], self.s.windows())
                    self.assertTrue(self.s.is_iconified(main), self.s.windows())
                    self.assertEqual(g.proxy_mode(self.s), "'manual'")
                    self.assertEqual(u.cores(self.s), 1)
                    self.assertEqual(self.s.resolve(*g.URLS)[1], g.PROXIED)
                    u.acknowledge(self.s, "Information")
                    self.assertTrue(g.status_shows(self.s, p, "status_working", 15))
                    self.assertTrue(self.s.is_iconified(main), self.s.windows())
                    # The dash's icon brings the window back, in front.
                    self.s.click_dash_icon()
                    self.assertTrue(harness.wait_until(
                        lambda: self.s.window(main)["focused"], 10), self.s.windows())
                    self.assertFalse(self.s.is_iconified(main))
                    self.s.close_window(main)
                    self.assertEqual(p.wait(15), 0)
                finally:
                    u.end(p)
                    server.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main(verbosity=2)
