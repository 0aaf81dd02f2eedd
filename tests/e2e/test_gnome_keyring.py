"""The access code in GNOME Keyring on a real GNOME Shell session, its login keyring unlocked
as the desktop's login leaves it: a login with auto-login on keeps the code in the keyring
and no uuid.txt, secret-tool finds it under the program's attribute, and the next start logs
in by itself, for the program on Xwayland and as a native Wayland client. A stored code that
cannot be used (not UTF-8, over the limit) opens the sign-in window with its reason and stays;
the longest code typed is the one read back. A keyring daemon gone before Sign In is not
started again: the code goes to uuid.txt at once.

Under a whole login (gnome-session) whose login keyring stays locked, as an automatic login
leaves it: the start finds the stored code and asks for the Shell's unlock prompt; dismissed,
the sign-in window says the code is in the locked keyring and the entry stays; the next start
asks again, and answered, it logs in by itself."""

import os
import signal
import subprocess
import unittest

import gnome_shell as g
import harness
import ui_support as u

ATTRIBUTE = ["verarovuv", "access-code"]
# The Shell's keyring prompt, while one is up (its prompter component's current prompt).
PROMPT = "Main.componentManager._allComponents.keyring._currentPrompt"


def keyring_daemons(s):
    """The pids of the session's gnome-keyring-daemon processes that have not ended."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                stat = f.read()
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        name, state = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2]
        if name.startswith("gnome-keyring") and state != "Z" and s._runtime_marker in env:
            found.append(int(pid))
    return found


class Keyring(g.ShellCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s.unlock_keyring()

    def lookup(self):
        r = self.s.run(["secret-tool", "lookup", *ATTRIBUTE])
        return r.returncode, r.stdout

    def sign_in_then_start_again(self, typed, stored):
        """Signs in with typed and auto-login on; the keyring holds stored, no uuid.txt is
        written, and the next start logs in by itself. The two runs, for their output."""
        p = self.s.start()
        try:
            login = self.s.wait_window(u.login_title())
            self.s.press(login, *u.LOGIN_CHECK)
            self.s.fill(login, *u.LOGIN_ENTRY, typed)
            self.s.press(login, *u.LOGIN_BUTTON)
            main = self.s.wait_window(u.main_title())
            self.assertEqual(self.lookup(), (0, stored))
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
        return p, again

    def test_login_keeps_the_code_in_the_keyring_and_the_next_start_logs_in(self):
        for mode, code in (("x11", "gnome-code-x11"), ("wayland", "gnome-code-wl")):
            with self.subTest(mode=mode):
                g.reset(self.s, mode)
                self.s.run(["secret-tool", "clear", *ATTRIBUTE])
                for run in self.sign_in_then_start_again(code, code):
                    self.assertNotIn(harness.NO_KEYRING, run.stderr_text())
                    self.assertNotIn(code, run.stdout_text() + run.stderr_text())

    def store(self, secret):
        """Stores secret (bytes) as the program stores its code: under its schema's name too."""
        r = subprocess.run(["secret-tool", "store", "--label", "Tarnel VPN access code",
                            *ATTRIBUTE, "xdg:schema", g.APP_ID], input=secret,
                           env=self.s.base_env(), capture_output=True, timeout=30,
                           cwd=self.s.home, user=self.s.pw.pw_uid, group=self.s.pw.pw_gid,
                           extra_groups=[])
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_unusable_stored_code_opens_the_sign_in_window_with_its_reason(self):
        limit = 4096
        for secret, key in ((b"abc\xff\xfe-defgh", "saved_code_not_text"),
                            # secret-tool reads at most 8 KiB of a secret
                            (b"c" * (limit + 1), "saved_code_too_long")):
            with self.subTest(key=key):
                g.reset(self.s, "x11")
                self.store(secret)
                self.s.write_state("auto_login.txt", "1")
                p = self.s.start()
                try:
                    # Not sent: the account lookup starts only with the main window.
                    login = self.s.wait_window(u.login_title())
                    self.assertIn(u.message(key).replace("{limit}", str(limit)),
                                  harness.accessible_labels(self.s, pid=p.pid))
                    self.assertEqual(self.s.find_windows(u.main_title()), [])
                    self.s.close_window(login)
                    self.assertEqual(p.wait(15), 0)
                finally:
                    u.end(p)
                r = subprocess.run(["secret-tool", "lookup", *ATTRIBUTE], env=self.s.base_env(),
                                   capture_output=True, timeout=30, cwd=self.s.home,
                                   user=self.s.pw.pw_uid, group=self.s.pw.pw_gid,
                                   extra_groups=[])
                self.assertEqual(r.stdout, secret)  # kept until the user types a code

    def test_longest_code_typed_is_the_one_read_back(self):
        # Counted in characters where it is typed, stored and read back: 4096 of them, three
        # bytes each.
        g.reset(self.s, "wayland")
        self.s.run(["secret-tool", "clear", *ATTRIBUTE])
        longest = "\u7801" * 4096
        self.sign_in_then_start_again(longest + "\u7801", longest)

    def test_keyring_gone_before_sign_in_is_not_started_again(self):
        g.reset(self.s, "x11")
        code = "gone-code-11"
        p = self.s.start()
        try:
            login = self.s.wait_window(u.login_title())
            for pid in keyring_daemons(self.s):
                os.kill(pid, signal.SIGKILL)
            self.assertTrue(harness.wait_until(
                lambda: not self.s._has_owner("org.freedesktop.secrets"), 10, 0.1))
            self.s.fill(login, *u.LOGIN_ENTRY, code)
            self.s.press(login, *u.LOGIN_BUTTON)
            # At once: a daemon the bus started would hold the login with its prompt.
            main = self.s.wait_window(u.main_title(), 20)
            self.assertEqual(self.s.read_state("uuid.txt"), code)
            self.assertEqual(keyring_daemons(self.s), [])
            self.s.close_window(main)
            self.assertEqual(p.wait(15), 0)
            self.assertEqual(keyring_daemons(self.s), [])
        finally:
            u.end(p)
            for pid in keyring_daemons(self.s):
                os.kill(pid, signal.SIGKILL)
            self.s.unlock_keyring()  # the keyring the other cases find


class LockedLoginKeyring(g.ShellCase):
    LOGIN = True
    PASSWORD = "throwaway-login-password"
    CODE = "locked-code-1"

    @classmethod
    def before_login(cls, s):
        # Stored as the program stores it: under its schema's name too.
        s.make_login_keyring(cls.PASSWORD, [
            (ATTRIBUTE + ["xdg:schema", g.APP_ID], "Tarnel VPN access code", cls.CODE)])
        s.write_state("auto_login.txt", "1")

    def wait_prompt(self):
        shown = f"(() => {{ const p = {PROMPT}; return !!p && p.password_visible; }})()"
        self.assertTrue(harness.wait_until(lambda: self.s.eval(shown), 30, 0.2),
                        "no unlock prompt")

    def test_dismissed_prompt_says_so_and_the_next_start_asks_again(self):
        p = self.s.start()
        try:
            self.wait_prompt()
            self.s.eval(f"{PROMPT}.cancel()")
            login = self.s.wait_window(u.login_title(), 30)
            self.assertIn(u.message("saved_code_locked"),
                          harness.accessible_labels(self.s, pid=p.pid))
            self.s.close_window(login)
            self.assertEqual(p.wait(15), 0)
        finally:
            u.end(p)
        self.assertFalse(os.path.exists(os.path.join(self.s.state_dir, "uuid.txt")))

        again = self.s.start()
        try:
            self.wait_prompt()
            self.s.eval(f"(() => {{ const p = {PROMPT}; "
                        f"p.password_actor.text = '{self.PASSWORD}'; return p.complete(); }})()")
            main = self.s.wait_window(u.main_title(), 30)
            self.assertEqual(self.s.find_windows(u.login_title()), [])
            self.s.close_window(main)
            self.assertEqual(again.wait(15), 0)
        finally:
            u.end(again)
        for run in (p, again):
            self.assertNotIn(harness.NO_KEYRING, run.stderr_text())
            self.assertNotIn(self.CODE, run.stdout_text() + run.stderr_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
