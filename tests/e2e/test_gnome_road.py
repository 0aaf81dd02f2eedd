"""The user's road on a real GNOME Shell session, for the program on Xwayland and as a native
Wayland client: login, connect, disconnect, connect again and close, with the desktop read as
its own applications read it (dconf through gsettings, and GIO's proxy resolver as a client of
the session), and the launcher the Shell matches the program's window to."""

import unittest

import gnome_shell as g
import harness
import ui_support as u


class Road(g.ShellCase):
    def setUp(self):
        self.account = u.FakeAccountServer().__enter__()
        self.addCleanup(self.account.__exit__, None, None, None)
        self.addCleanup(u.kill_cores, self.s)

    def resolved(self):
        kind, answers = self.s.resolve(*g.URLS)
        self.assertEqual(kind, "GProxyResolverGnome")
        return answers

    def test_login_connect_disconnect_and_close(self):
        for mode in g.MODES:
            with self.subTest(mode=mode):
                g.reset(self.s, mode)
                p = self.s.start()
                try:
                    login = self.s.wait_window(u.login_title())
                    self.s.fill(login, *u.LOGIN_ENTRY, "abcdef")
                    self.s.press(login, *u.LOGIN_BUTTON)
                    main = self.s.wait_window(u.main_title())
                    self.s.wait_no_window(u.login_title())
                    self.assertEqual(self.s.read_state("uuid.txt"), "abcdef")
                    self.assertEqual(self.resolved(), g.DIRECT)

                    g.connect(self, self.s, p, main)
                    self.assertEqual(self.resolved(), g.PROXIED)

                    self.s.press(main, *u.MAIN_DISCONNECT)
                    u.acknowledge(self.s, "Information")
                    self.assertTrue(g.status_shows(self.s, p, "status_not_connected", 15))
                    self.assertEqual(g.proxy_mode(self.s), "'none'")
                    self.assertTrue(harness.wait_until(lambda: u.cores(self.s) == 0, 10))
                    self.assertEqual(self.resolved(), g.DIRECT)

                    # Closed while connected: the window's close switches the proxy off.
                    g.connect(self, self.s, p, main)
                    self.s.close_window(main)
                    self.assertEqual(p.wait(15), 0)
                    self.assertEqual(g.proxy_mode(self.s), "'none'")
                    self.assertEqual(u.cores(self.s), 0)
                    self.assertEqual(self.resolved(), g.DIRECT)
                finally:
                    u.end(p)

    def test_the_shell_matches_the_window_to_the_launcher(self):
        for mode in g.MODES:
            with self.subTest(mode=mode):
                g.reset(self.s, mode)
                p = self.s.start()
                try:
                    login = self.s.wait_window(u.login_title())
                    window = self.s.window(login)
                    self.assertEqual(window["x11"], mode == "x11")
                    # The Shell's id of an application is its launcher's file name; a window
                    # it could not match gets "window:N" and the top bar shows a bare name.
                    self.assertEqual(window["app"], g.APP_ID + ".desktop")
                finally:
                    u.end(p)


if __name__ == "__main__":
    unittest.main(verbosity=2)
