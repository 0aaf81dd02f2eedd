"""The access code in GNOME Keyring on a real GNOME Shell session, its login keyring unlocked
as the desktop's login leaves it: a login with auto-login on keeps the code in the keyring
and no uuid.txt, secret-tool finds it under the program's attribute, and the next start logs
in by itself, for the program on Xwayland and as a native Wayland client."""

import os
import unittest

import gnome_shell as g
import harness
import ui_support as u

ATTRIBUTE = ["verarovuv", "access-code"]


class Keyring(g.ShellCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s.unlock_keyring()

    def lookup(self):
        r = self.s.run(["secret-tool", "lookup", *ATTRIBUTE])
        return r.returncode, r.stdout

    def test_login_keeps_the_code_in_the_keyring_and_the_next_start_logs_in(self):
        for mode, code in (("x11", "gnome-code-x11"), ("wayland", "gnome-code-wl")):
            with self.subTest(mode=mode):
                g.reset(self.s, mode)
                self.s.run(["secret-tool", "clear", *ATTRIBUTE])
                p = self.s.start()
                try:
                    login = self.s.wait_window(u.login_title())
                    self.s.press(login, *u.LOGIN_CHECK)
                    self.s.fill(login, *u.LOGIN_ENTRY, code)
                    self.s.press(login, *u.LOGIN_BUTTON)
                    main = self.s.wait_window(u.main_title())
                    self.assertEqual(self.lookup(), (0, code))
                    self.assertFalse(os.path.exists(os.path.join(self.s.state_dir, "uuid.txt")))
                    self.s.close_window(main)
                    self.assertEqual(p.wait(15), 0)
                finally:
                    u.end(p)

                again = self.s.start()
                try:
                    main = self.s.wait_window(u.main_title())
                    self.assertEqual(self.s.find_windows(u.login_title()), [])
                    self.assertFalse(os.path.exists(os.path.join(self.s.state_dir, "uuid.txt")))
                    self.s.close_window(main)
                    self.assertEqual(again.wait(15), 0)
                finally:
                    u.end(again)
                for run in (p, again):
                    self.assertNotIn(harness.NO_KEYRING, run.stderr_text())
                    self.assertNotIn(code, run.stdout_text() + run.stderr_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
