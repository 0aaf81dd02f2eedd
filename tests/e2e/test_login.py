"""The login window driven with real X input: the code's length rule, what an accepted
login writes, auto-login, the entry's pop-up menu and shortcuts, and Return."""

import os
import re
import stat
import unittest

import harness
import ui_support as u


class LoginWindow(harness.SessionCase):
    def setUp(self):
        u.reset(self.s)

    def open_login(self, **kw):
        p = self.s.start(**kw)
        self.addCleanup(u.end, p)
        return p, self.s.wait_window(u.login_title())

    def replace_code(self, wid, code):
        self.s.press(wid, *u.LOGIN_ENTRY)
        self.s.key(wid, "ctrl+a")
        self.s.key(wid, "BackSpace")
        if code:
            self.s.type_text(wid, code)

    def wait_entry_length(self, length, timeout=5):
        """Waits (bounded) until the code entry shows this many mask characters."""
        def shown():
            entries = self.s.find_controls(*u.LOGIN_ENTRY)
            return len(entries) == 1 and len(entries[0]["text"]) == length
        harness.wait_until(shown, timeout)

    def state_files(self):
        return sorted(os.listdir(self.s.state_dir)) if os.path.isdir(self.s.state_dir) else []

    def test_short_codes_give_the_error_box_and_write_nothing(self):
        p, wid = self.open_login()
        for code in ["abcde", "      ", "  abcde  ", "ab"]:
            with self.subTest(code=code):
                self.replace_code(wid, code)
                self.s.press(wid, *u.LOGIN_BUTTON)
                u.acknowledge(self.s, "Error")
                self.assertEqual(self.state_files(), [])
                self.assertTrue(self.s.find_windows(u.login_title()), "login window closed")
                self.assertFalse(self.s.find_windows(u.main_title()))
        u.close_window(self.s, wid)
        self.assertEqual(p.wait(10), 0)
        self.assertEqual(self.state_files(), [])

    def test_saved_five_character_code_with_marker_shows_the_window_and_the_error(self):
        self.s.write_state("uuid.txt", "abcde", mode=0o600)
        self.s.write_state("auto_login.txt", "1")
        p, wid = self.open_login()
        self.s.press(wid, *u.LOGIN_BUTTON)
        u.acknowledge(self.s, "Error")
        self.assertEqual(self.s.read_state("uuid.txt"), "abcde")
        self.assertFalse(self.s.find_windows(u.main_title()))

    def test_accepted_code_is_saved_trimmed_and_the_marker_follows_the_box(self):
        # (marker before, click the check box, marker expected after)
        cases = [(False, False, False), (False, True, True), (True, False, True),
                 (True, True, False)]
        for marker_before, click_box, marker_after in cases:
            with self.subTest(marker_before=marker_before, click_box=click_box):
                u.reset(self.s)
                if marker_before:
                    self.s.write_state("auto_login.txt", "1")
                p, wid = self.open_login()
                if click_box:
                    self.s.press(wid, *u.LOGIN_CHECK)
                self.replace_code(wid, "  ab cd 9  ")
                self.s.press(wid, *u.LOGIN_BUTTON)
                main = self.s.wait_window(u.main_title())
                self.s.wait_no_window(u.login_title())
                path = os.path.join(self.s.state_dir, "uuid.txt")
                self.assertEqual(self.s.read_state("uuid.txt"), "ab cd 9")
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                marker = os.path.join(self.s.state_dir, "auto_login.txt")
                self.assertEqual(os.path.exists(marker), marker_after)
                if marker_after:
                    self.assertEqual(self.s.read_state("auto_login.txt"), "1")
                u.close_window(self.s, main)
                self.assertEqual(p.wait(10), 0)

    def test_auto_login_applies_only_with_marker_and_six_characters(self):
        # (saved code file content, marker present, main window opens directly)
        cases = [("abcdef", True, True), ("  abcdef\n", True, True), ("abcde", True, False),
                 ("abcdef", False, False)]
        for content, marker, direct in cases:
            with self.subTest(content=content, marker=marker):
                u.reset(self.s)
                self.s.write_state("uuid.txt", content, mode=0o600)
                if marker:
                    self.s.write_state("auto_login.txt", "")
                p = self.s.start()
                self.addCleanup(u.end, p)
                wanted, other = ((u.main_title(), u.login_title()) if direct
                                 else (u.login_title(), u.main_title()))
                wid = self.s.wait_window(wanted)
                self.assertFalse(self.s.find_windows(other))
                u.close_window(self.s, wid)
                self.assertEqual(p.wait(10), 0)
                self.assertEqual(self.s.read_state("uuid.txt"), content)

    def test_menu_and_shortcuts_edit_the_entry(self):
        # Each way of editing ends in a login; the saved code shows what the entry held.
        self.s.write_state("uuid.txt", "abcdefgh", mode=0o600)
        # (case, menu item chosen, shortcut, typed afterwards, code saved)
        cases = [
            ("menu select all, then type", "select_all", None, "zyxwvu", "zyxwvu"),
            ("no edit, then type", None, None, "zyxwvu", "abcdefghzyxwvu"),
            ("ctrl+a, then type", None, "ctrl+a", "zyxwvu", "zyxwvu"),
            ("ctrl+v", None, "ctrl+v", "", "abcdefghpasted1"),
            ("menu paste", "paste", None, "", "abcdefghpasted1"),
        ]
        self.s.set_clipboard("pasted1")
        for name, menu_item, shortcut, typed, saved in cases:
            with self.subTest(name):
                self.s.write_state("uuid.txt", "abcdefgh", mode=0o600)
                p, wid = self.open_login()
                self.s.press(wid, *u.LOGIN_ENTRY)
                self.s.key(wid, "End")
                if menu_item:
                    self.s.press(wid, *u.LOGIN_ENTRY, button=3)
                    # The open menu holds the pointer and keyboard until an item is chosen.
                    self.s.press(None, "menu item", u.text(menu_item))
                    self.s.wait_no_control("menu")
                if shortcut:
                    self.s.key(wid, shortcut)
                if typed:
                    self.s.type_text(wid, typed)
                # A paste arrives from the clipboard's owner later: wait until the entry holds
                # as many characters as the code should have.
                self.wait_entry_length(len(saved))
                self.s.press(wid, *u.LOGIN_BUTTON)
                main = self.s.wait_window(u.main_title())
                self.assertEqual(self.s.read_state("uuid.txt"), saved)
                u.close_window(self.s, main)
                self.assertEqual(p.wait(10), 0)

    def test_right_click_opens_the_menu_at_the_pointer(self):
        p, wid = self.open_login()
        before = u.menu_windows(self.s)
        self.s.press(wid, *u.LOGIN_ENTRY, button=3)
        found = harness.wait_until(lambda: u.menu_windows(self.s) - before, 5, 0.1)
        self.assertTrue(found, "no pop-up window appeared")
        pointer = dict(kv.split(":") for kv in self.s.xdotool("getmouselocation").split()[:2])
        corners = []
        for menu in found:
            info = self.s.run(["xwininfo", "-id", str(menu)]).stdout
            pos = {k: int(v) for k, v in re.findall(r"Absolute upper-left ([XY]):\s+(-?\d+)", info)}
            corners.append((pos["X"] - int(pointer["x"]), pos["Y"] - int(pointer["y"])))
        # The menu's corner sits at the pointer, give or take the theme's shadow.
        self.assertTrue(any(abs(dx) < 20 and abs(dy) < 20 for dx, dy in corners), corners)
        self.s.xdotool("key", "Escape")

    def test_failed_writes_stop_the_login_with_the_reason(self):
        # (what is in the way, click the check box, files expected afterwards)
        cases = [("state directory not writable", False, []),
                 ("marker path is a directory, box on", True, ["auto_login.txt", "uuid.txt"]),
                 ("marker path is a directory, box off", False, ["auto_login.txt", "uuid.txt"])]
        for name, box_on, files in cases:
            with self.subTest(name):
                u.reset(self.s)
                self.s.write_state("placeholder", "")
                os.remove(os.path.join(self.s.state_dir, "placeholder"))
                marker = os.path.join(self.s.state_dir, "auto_login.txt")
                if "marker" in name:
                    u.write_as_user(self.s, os.path.join(marker, "keep"), "x")
                else:
                    os.chmod(self.s.state_dir, 0o555)
                    self.addCleanup(os.chmod, self.s.state_dir, 0o755)
                p, wid = self.open_login()
                try:
                    # A marker directory counts as present, so the box starts on.
                    if box_on != ("marker" in name):
                        self.s.press(wid, *u.LOGIN_CHECK)
                    self.replace_code(wid, "abcdefgh")
                    self.s.press(wid, *u.LOGIN_BUTTON)
                    failed_file = "auto_login.txt" if "marker" in name else "uuid.txt"
                    self.assertTrue(harness.wait_until(lambda: failed_file in p.stderr_text(), 5),
                                    p.stderr_text())
                    self.assertFalse(self.s.find_windows(u.main_title()))
                    self.assertTrue(self.s.find_windows(u.login_title()))
                    self.assertEqual(self.state_files(), files)
                    if "uuid.txt" in files:
                        self.assertEqual(self.s.read_state("uuid.txt"), "abcdefgh")
                    self.assertTrue(p.running())
                finally:
                    u.end(p)
                    os.chmod(self.s.state_dir, 0o755)

    def test_return_does_not_log_in(self):
        p, wid = self.open_login()
        self.replace_code(wid, "abcdefgh")
        self.s.key(wid, "Return")
        self.s.key(wid, "KP_Enter")
        u.settle(1.5)
        self.assertFalse(self.s.find_windows(u.main_title()))
        self.assertEqual(self.state_files(), [])
        u.close_window(self.s, wid)
        self.assertEqual(p.wait(10), 0)
        self.assertEqual(self.state_files(), [])


if __name__ == "__main__":
    unittest.main()
