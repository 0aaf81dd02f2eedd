"""The login entry's pop-up menu and the code's trimming, driven with real X input: Copy puts
the selected part of the masked code on the clipboard, the keyboard opens the same three-item
menu as the right button, and white space such as U+3000 and U+00A0 around a saved or pasted
code is dropped."""

import json
import os
import subprocess
import unittest

import harness
import ui_support as u

IDEO = "\u3000"  # ideographic space
NBSP = "\u00a0"  # no-break space
EM = "\u2003"  # em space


class LoginMenu(harness.SessionCase):
    def setUp(self):
        u.reset(self.s)

    def open_login(self, code=None, **kw):
        if code is not None:
            self.s.write_state("uuid.txt", code, mode=0o600)
        p = self.start(**kw)
        return p, self.s.wait_window(u.login_title())

    def start(self, **kw):
        # A case that failed half-way must not leave its instance holding the lock.
        for old in getattr(self, "started", []):
            u.end(old)
        # A UTF-8 locale that every machine has, for the codes beyond ASCII.
        p = self.s.start(env={"LANG": "C.UTF-8"}, **kw)
        self.addCleanup(u.end, p)
        self.started = [p]
        return p

    def clipboard(self):
        """The CLIPBOARD selection's text as the session's user reads it; None without one."""
        proc = self.s._spawn_as_user(["xclip", "-o", "-selection", "clipboard"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            out, _ = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise
        return out.decode("utf-8") if proc.returncode == 0 else None

    def open_menu(self, wid, how):
        """Opens the entry's menu with the right button or a key; returns once it shows."""
        before = u.menu_windows(self.s)
        if how == "right button":
            self.s.press(wid, *u.LOGIN_ENTRY, button=3)
        else:
            self.s.key(wid, how)
        shown = harness.wait_until(lambda: u.menu_windows(self.s) - before, 5, 0.1)
        self.assertTrue(shown, f"no menu showed after {how}")
        return shown

    def test_copy_puts_the_selected_characters_on_the_clipboard(self):
        # (case, saved code, keys that select in the entry, how the menu opens, keys in the
        # open menu that choose Copy, clipboard expected; None: what was there before stays)
        right_copy = ["Down", "Return"]
        keyboard_copy = ["Return"]  # a menu opened from the keyboard starts on its first item
        middle = ["Home", "Right", "shift+Right", "shift+Right", "shift+Right"]
        cases = [
            ("all, right button", "abcdefgh", ["ctrl+a"], "right button", right_copy,
             "abcdefgh"),
            ("middle characters, not bytes", "访问码测试码xy", middle, "right button",
             right_copy, "问码测"),
            ("end of a code with inner spaces", "ab cd" + IDEO + "ef",
             ["End", "shift+Left", "shift+Left", "shift+Left", "shift+Left"], "right button",
             right_copy, "d" + IDEO + "ef"),
            ("no selection", "abcdefgh", ["End"], "right button", right_copy, None),
            ("all, Shift+F10", "qwertyui", ["ctrl+a"], "shift+F10", keyboard_copy,
             "qwertyui"),
            ("middle, Menu key", "zxcvbnm1", middle, "Menu", keyboard_copy, "xcv"),
        ]
        for name, code, select_keys, how, menu_keys, expected in cases:
            with self.subTest(name):
                before = "clipboard-before-" + name.split(",")[0].replace(" ", "-")
                self.s.set_clipboard(before)
                self.assertEqual(self.clipboard(), before)
                p, wid = self.open_login(code)
                self.s.press(wid, *u.LOGIN_ENTRY)
                for k in select_keys:
                    self.s.key(wid, k)
                self.open_menu(wid, how)
                for k in menu_keys:  # the open menu holds the keyboard
                    self.s.xdotool("key", k)
                if expected is None:
                    u.settle(1.0)
                    self.assertEqual(self.clipboard(), before)
                else:
                    harness.wait_until(lambda: self.clipboard() == expected, 5, 0.1)
                    self.assertEqual(self.clipboard(), expected)
                # The entry still holds the whole code: copying takes nothing out of it.
                self.s.press(wid, *u.LOGIN_BUTTON)
                main = self.s.wait_window(u.main_title())
                self.assertEqual(self.s.read_state("uuid.txt"), code.strip())
                u.close_window(self.s, main)
                self.assertEqual(u.end(p), 0)

    def menu_items(self, pid):
        """Names of the menu items in the program's accessible tree."""
        return [n["name"] for n in harness.accessible_tree(self.s, pid=pid)
                if n["role"] in ("menu item", "check menu item", "radio menu item")]

    def test_keyboard_opens_the_same_three_items_as_the_right_button(self):
        ours = [u.text("copy"), u.text("paste"), u.text("select_all")]
        for how in ["right button", "shift+F10", "Menu"]:
            with self.subTest(how):
                p, wid = self.open_login("abcdefgh", unset=["NO_AT_BRIDGE"])
                try:
                    self.check_menu(p, wid, how, ours)
                finally:
                    u.end(p)

    def check_menu(self, p, wid, how, ours):
        """Opens the menu, reads its items, closes it, opens it again and selects all."""
        self.s.press(wid, *u.LOGIN_ENTRY)
        shown = self.open_menu(wid, how)
        self.assertEqual(self.menu_items(p.pid), ours)
        self.s.xdotool("key", "Escape")
        self.assertTrue(harness.wait_until(lambda: not (u.menu_windows(self.s) & shown), 5,
                                           0.1), "the menu stayed open")
        # Select all from the keyboard's menu: the first item is selected, so two
        # steps down; then typing replaces the whole code.
        self.open_menu(wid, how)
        keys = ["Down", "Down", "Down"] if how == "right button" else ["Down", "Down"]
        for k in keys + ["Return"]:
            self.s.xdotool("key", k)
        self.s.type_text(wid, "newcode1")
        self.s.press(wid, *u.LOGIN_BUTTON)
        main = self.s.wait_window(u.main_title())
        self.assertEqual(self.s.read_state("uuid.txt"), "newcode1")
        u.close_window(self.s, main)
        self.assertEqual(u.end(p), 0)

    def test_unicode_white_space_around_a_pasted_code_is_not_saved(self):
        # (pasted text, saved code; None: the error box, nothing written)
        cases = [
            (IDEO + NBSP + "abcdef" + EM + IDEO, "abcdef"),
            (NBSP + "ab" + IDEO + "cd ef" + NBSP + "\n", "ab" + IDEO + "cd ef"),
            (IDEO + "abcde" + IDEO + NBSP, None),
            (IDEO + NBSP + EM + IDEO, None),
        ]
        for pasted, saved in cases:
            with self.subTest(pasted=pasted):
                u.reset(self.s)
                p, wid = self.open_login()
                self.s.set_clipboard(pasted)
                self.s.press(wid, *u.LOGIN_ENTRY)
                self.s.key(wid, "ctrl+v")
                self.s.press(wid, *u.LOGIN_BUTTON)
                if saved is None:
                    u.acknowledge(self.s, "Error")
                    self.assertFalse(os.path.exists(self.s.state_dir)
                                     and os.listdir(self.s.state_dir))
                    self.assertFalse(self.s.find_windows(u.main_title()))
                    u.close_window(self.s, wid)
                else:
                    main = self.s.wait_window(u.main_title())
                    self.assertEqual(self.s.read_state("uuid.txt"), saved)
                    u.close_window(self.s, main)
                self.assertEqual(u.end(p), 0)

    def test_saved_code_padded_with_unicode_white_space_is_used_trimmed(self):
        # (saved file content, main window opens directly, code posted to the account server)
        cases = [
            (IDEO + NBSP + "abcdef" + IDEO + "\n", True, "abcdef"),
            (EM + "abc def" + NBSP, True, "abc def"),
            # Five characters once trimmed: no auto-login, however long the padding.
            (IDEO + IDEO + "abcde" + NBSP + NBSP, False, None),
        ]
        with u.FakeAccountServer() as account:
            for content, direct, posted in cases:
                with self.subTest(content=content):
                    u.reset(self.s)
                    self.s.write_state("auto_login.txt", "1")
                    self.s.write_state("uuid.txt", content, mode=0o600)
                    seen = len(account.requests())
                    p = self.start()
                    wanted, other = ((u.main_title(), u.login_title()) if direct
                                     else (u.login_title(), u.main_title()))
                    wid = self.s.wait_window(wanted)
                    self.assertFalse(self.s.find_windows(other))
                    if posted is not None:
                        self.assertTrue(account.wait_requests(seen + 1), "no account lookup")
                        body = json.loads(account.requests()[seen]["body"])
                        self.assertEqual(body, {"code": posted})
                    u.close_window(self.s, wid)
                    self.assertEqual(p.wait(10), 0)
                    # Reading never rewrites the file.
                    self.assertEqual(self.s.read_state("uuid.txt"), content)


if __name__ == "__main__":
    unittest.main()
