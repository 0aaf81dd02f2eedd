"""Recovery of a dead desktop proxy at start, end to end: the built program started with the
desktop proxy as connect leaves it (keyfile settings backend), with and without something
on 127.0.0.1:1080, and with settings one value away from ours."""

import socket
import unittest

import harness
import ui_support as u

RECOVERED_LINE = ("Desktop proxy was left pointing at 127.0.0.1:1080 with nothing listening; "
                  "switched it off.\n")

OURS = [("org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"),
        ("org.gnome.system.proxy.http", "host", "127.0.0.1"),
        ("org.gnome.system.proxy.http", "port", "1080"),
        ("org.gnome.system.proxy.https", "host", "127.0.0.1"),
        ("org.gnome.system.proxy.https", "port", "1080"),
        ("org.gnome.system.proxy.socks", "host", "127.0.0.1"),
        ("org.gnome.system.proxy.socks", "port", "10809"),
        ("org.gnome.system.proxy", "mode", "manual")]


class Recovery(harness.SessionCase):
    def setUp(self):
        u.reset(self.s)

    def set_as_user(self, settings):
        """Sets keys as the session's user, as connect (or the user) would have."""
        for schema, key, value in settings:
            p = self.s._spawn_as_user(["gsettings", "set", schema, key, value])
            self.assertEqual(p.wait(30), 0, (schema, key, value))

    def start_to_login(self, path_dirs=None):
        """Starts the program and waits for the login window; returns the program. The check
        runs beside the window's start, so a check that changes nothing is given time to show
        that it changes nothing."""
        p = self.s.start(path_dirs=path_dirs)
        self.addCleanup(u.end, p)
        self.s.wait_window(u.login_title(), 20)
        return p

    def recovered(self, p):
        return harness.wait_until(lambda: p.stdout_text() == RECOVERED_LINE, 20)

    def test_our_proxy_with_nothing_listening_is_switched_off_with_one_line(self):
        self.set_as_user(OURS)
        p = self.start_to_login()
        self.assertTrue(self.recovered(p), p.stdout_text())
        self.assertEqual(p.stdout_text(), RECOVERED_LINE)
        after = u.proxy_settings(self.s)
        # Off as disconnect leaves it: only the mode changed.
        self.assertEqual(after, dict(u.SWITCHED_ON, **{"proxy.mode": "'none'"}))

    def test_a_listener_on_1080_keeps_our_proxy(self):
        self.set_as_user(OURS)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("127.0.0.1", 1080))
            listener.listen(8)
            p = self.start_to_login()
            u.settle(2.0)
            self.assertEqual(p.stdout_text(), "")
            self.assertEqual(u.proxy_settings(self.s), u.SWITCHED_ON)

    def test_settings_one_value_away_from_ours_are_left_alone(self):
        cases = [
            ("mode auto", ("org.gnome.system.proxy", "mode", "auto"), "proxy.mode", "'auto'"),
            ("another HTTP port", ("org.gnome.system.proxy.http", "port", "3128"),
             "http.port", "3128"),
            ("another HTTPS host", ("org.gnome.system.proxy.https", "host", "proxy.invalid"),
             "https.host", "'proxy.invalid'"),
            ("another SOCKS host", ("org.gnome.system.proxy.socks", "host", "localhost"),
             "socks.host", "'localhost'"),
            ("another SOCKS port", ("org.gnome.system.proxy.socks", "port", "1081"),
             "socks.port", "1081"),
        ]
        for name, change, key, shown in cases:
            with self.subTest(name):
                u.reset(self.s)
                self.set_as_user(OURS + [change])
                p = self.start_to_login()
                u.settle(2.0)
                self.assertEqual(p.stdout_text(), "")
                self.assertEqual(u.proxy_settings(self.s), dict(u.SWITCHED_ON, **{key: shown}))
                u.end(p)

    def test_settings_that_cannot_be_read_are_skipped_silently(self):
        self.set_as_user(OURS)
        # No gsettings on the search path: the start goes on to the login window, silently.
        p = self.start_to_login(path_dirs=["/nonexistent"])
        u.settle(2.0)
        self.assertEqual(p.stdout_text(), "")
        self.assertEqual(u.proxy_settings(self.s), u.SWITCHED_ON)


if __name__ == "__main__":
    unittest.main()
