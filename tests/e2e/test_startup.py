"""Start-up end to end: the built program under Xvfb, started as an unprivileged user.

Covers what only a real start shows: the one-instance lock across processes and users,
the console form when no display exists, the warning box shown before any window and
answered with real input, which catalogue a real start finds beside the executable, and
that a state directory that cannot be used ends the start without anything written.
"""

import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import ui_support as u  # noqa: E402

SEPARATOR = "=" * 60


def shipped_table(lang_key):
    with open(os.path.join(harness.bin_dir(), "languages.json"), encoding="utf-8") as f:
        return json.load(f)[lang_key]


EN = shipped_table("en")
ZH = shipped_table("zh")


def exact(title):
    """An xdotool name pattern matching exactly this title."""
    specials = set(".^$*+?()[]{}|\\")
    return "^" + "".join("\\" + c if c in specials else c for c in title) + "$"


LOGIN = exact(EN["login_title"])
MAIN = exact(EN["app_title"])


def wait_title(s, p, title, timeout=15):
    """A visible window of program p titled exactly title; compared as text, since xdotool's
    name search does not match titles outside Latin-1."""
    found = harness.wait_until(
        lambda: [w for w in s.find_windows(".*") if s.window_name(w) == title], timeout, 0.1)
    if not found:
        raise AssertionError(f"no window titled {title!r}; open: {s.window_names()}; "
                             f"program said {p.stdout_text()!r} {p.stderr_text()[-400:]!r}")
    return found[0]


def snapshot(root):
    """Every entry under root (root included) with its type, mode, size, mtime and content."""
    entries = {}
    for base, dirs, files in os.walk(root):
        for name in [""] + dirs + files:
            path = os.path.join(base, name) if name else base
            st = os.lstat(path)
            content = None
            if os.path.isfile(path) and not os.path.islink(path) and st.st_size < 65536:
                try:
                    with open(path, "rb") as f:
                        content = f.read()
                except OSError:
                    content = "unreadable"
            entries[os.path.relpath(path, root)] = (st.st_mode, st.st_size, st.st_mtime_ns, content)
        if len(entries) > 1000:
            break
    return entries


def chown_tree(s, path):
    for base, dirs, files in os.walk(path):
        for name in [""] + dirs + files:
            s._chown(os.path.join(base, name) if name else base)


class InstanceLock(unittest.TestCase):
    def test_second_start_ends_at_once_while_first_runs(self):
        with harness.Session() as s:
            first = s.start()
            s.wait_window(LOGIN)
            starts = [("same user", lambda: s.start())]
            if os.geteuid() == 0:
                starts.append(("another user", lambda: harness.start_as_second_user(s)[0]))
            for who, start in starts:
                with self.subTest(who):
                    second = start()
                    self.assertEqual(second.wait(10), 0, second.stderr_text())
                    self.assertEqual(second.stdout_text(), "Already running\n")
                    self.assertEqual(len(s.find_windows(LOGIN)), 1, s.window_names())
                    self.assertTrue(first.running())
            # The lock file stays empty whoever held or asked for it.
            self.assertEqual(os.path.getsize(harness.LOCK_FILE), 0)

    def test_lock_left_by_killed_instance_does_not_block(self):
        with harness.Session() as s:
            killed = s.start()
            s.wait_window(LOGIN)
            killed.kill()
            s.wait_no_window(LOGIN)
            self.assertTrue(os.path.exists(harness.LOCK_FILE))
            after = s.start()
            s.wait_window(LOGIN)
            self.assertTrue(after.running())
            self.assertNotIn("Already running", after.stdout_text())


class EnvironmentCheck(unittest.TestCase):
    def test_no_display_gives_console_form_and_status_1(self):
        # (LANG, variables set, variables removed, catalogue table expected)
        cases = [
            ("C.UTF-8", {}, ["DISPLAY"], EN),
            ("zh_CN.UTF-8", {"DISPLAY": ""}, [], ZH),
            ("C.UTF-8", {"XDG_CURRENT_DESKTOP": "KDE"}, ["DISPLAY", "DBUS_SESSION_BUS_ADDRESS"],
             EN),
        ]
        with harness.Session() as s:
            for lang, env, unset, table in cases:
                with self.subTest(lang=lang, env=env, unset=unset):
                    env = dict(env, LANG=lang)
                    p = s.start(env=env, unset=unset)
                    self.assertEqual(p.wait(15), 1)
                    form = "\n".join([SEPARATOR, table["messages"]["env_check_title"], SEPARATOR,
                                      table["messages"]["err_no_display"]]) + "\n"
                    err = p.stderr_text()
                    self.assertIn(form, err)
                    self.assertNotIn("[Warning]", err)  # an error hides the warnings
                    self.assertEqual(p.stdout_text(), "")
                    # The state directory is made before the check.
                    self.assertTrue(os.path.isdir(s.state_dir))

    def box_text(self, s, p):
        """The text of the box on screen, read through the accessibility bus once the box
        is there (the bridge may need a moment after the window maps)."""
        s.wait_control("alert")
        return "\n".join(harness.accessible_labels(s, pid=p.pid))

    def test_warning_box_waits_for_the_user_then_start_goes_on(self):
        notice = exact(EN["messages"]["env_notice_title"])
        non_gnome = EN["messages"]["warn_non_gnome"].replace("{desktop}", "kde")
        no_bus = EN["messages"]["warn_no_dbus"]
        # (variables removed, expected box text)
        cases = [([], non_gnome),
                 (["DBUS_SESSION_BUS_ADDRESS"], no_bus + "\n\n" + non_gnome)]
        with harness.Session(desktop="KDE") as s:
            for unset, expected in cases:
                with self.subTest(unset=unset):
                    p = s.start(unset=unset + ["NO_AT_BRIDGE"])
                    try:
                        box = s.wait_window(notice)
                        self.assertEqual(self.box_text(s, p), expected)
                        self.assertEqual(s.find_windows(LOGIN), [])  # the start waits
                        s.key(box, "Return")
                        s.wait_window(LOGIN)
                        s.wait_no_window(notice)
                        self.assertTrue(p.running())
                    finally:
                        p.kill()


class Catalogue(unittest.TestCase):
    def test_catalogue_is_found_beside_the_executable(self):
        broken = [("missing", None), ("array", "[{\"en\": {}}]"), ("not json", "{\"en\": ")]
        with harness.Session() as s:
            link_dir = os.path.join(s.home, "elsewhere")
            os.makedirs(link_dir)
            os.symlink(s.program_path(), os.path.join(link_dir, "verarovuv"))
            # (case, LANG, program to start, title expected)
            cases = [("English", "C.UTF-8", None, EN["login_title"]),
                     ("Chinese", "zh_CN.UTF-8", None, ZH["login_title"]),
                     ("Singapore", "zh_SG.GBK", None, ZH["login_title"]),
                     ("Taiwan", "zh_TW.UTF-8", None, EN["login_title"]),
                     ("through a link", "zh_CN.UTF-8", os.path.join(link_dir, "verarovuv"),
                      ZH["login_title"])]
            for name, content in broken:
                copy_dir = os.path.join(s.home, "copy-" + name.replace(" ", "-"))
                os.makedirs(copy_dir)
                shutil.copy2(s.program_path(), copy_dir)
                if content is not None:
                    with open(os.path.join(copy_dir, "languages.json"), "w") as f:
                        f.write(content)
                chown_tree(s, copy_dir)
                cases.append(("catalogue " + name, "zh_CN.UTF-8",
                              os.path.join(copy_dir, "verarovuv"), "login_title"))
            for name, lang, program, title in cases:
                with self.subTest(name):
                    p = s.start(env={"LANG": lang}, program=program)
                    try:
                        wait_title(s, p, title)
                    finally:
                        p.kill()


class StateDirectory(unittest.TestCase):
    def test_unusable_state_ends_start_and_changes_nothing(self):
        def file_in_place_of_dir(s):
            os.makedirs(os.path.dirname(s.state_dir), exist_ok=True)
            with open(s.state_dir, "w") as f:
                f.write("not a directory")
            chown_tree(s, os.path.dirname(s.state_dir))
            return s.state_dir

        def code_is_directory(s):
            s.write_state("auto_login.txt", "1")
            path = os.path.join(s.state_dir, "uuid.txt")
            os.mkdir(path)
            s._chown(path)
            return path

        def code_unreadable(s):
            s.write_state("auto_login.txt", "")
            return s.write_state("uuid.txt", "abcdef", mode=0o000)

        def code_not_text(s):
            s.write_state("auto_login.txt", "1")
            return s.write_state("uuid.txt", b"abc\xff\xfedef", mode=0o600)

        cases = [file_in_place_of_dir, code_is_directory, code_unreadable, code_not_text]
        with harness.Session(accessible=True) as s:
            for make in cases:
                with self.subTest(make.__name__):
                    shutil.rmtree(os.path.join(s.home, ".config"), ignore_errors=True)
                    path = make(s)
                    config = os.path.join(s.home, ".config")
                    before = snapshot(config)
                    p = s.start(env={"LANG": "C.UTF-8"})
                    try:
                        # A start from the launcher has no terminal: the reason shows in a box
                        # too, and the start ends once it is read.
                        u.wait_box(s, "Error")
                        said = " ".join(harness.accessible_labels(s, pid=p.pid))
                        self.assertIn(u.message("start_failed").split("\n")[0], said)
                        self.assertIn(path, said)
                        u.acknowledge(s, "Error")
                        self.assertEqual(p.wait(15), 1)
                    finally:
                        u.end(p)
                    self.assertIn(path, p.stderr_text())  # the reason names what is wrong
                    self.assertEqual(snapshot(config), before)

    def test_saved_state_decides_the_first_window(self):
        # (uuid.txt content or None, auto_login.txt content or None, window expected)
        cases = [("abcdef", "1", MAIN),
                 ("  abcdef\n", "", MAIN),
                 ("abcde", "1", LOGIN),
                 ("访问码测试码", "1", MAIN),  # six characters, eighteen bytes
                 ("abcdef", None, LOGIN),
                 (None, "1", LOGIN)]
        with harness.Session() as s:
            for code, marker, window in cases:
                with self.subTest(code=code, marker=marker):
                    shutil.rmtree(s.state_dir, ignore_errors=True)
                    if code is not None:
                        s.write_state("uuid.txt", code, mode=0o600)
                    if marker is not None:
                        s.write_state("auto_login.txt", marker)
                    p = s.start(env={"LANG": "C.UTF-8"})
                    try:
                        s.wait_window(window)
                        other = LOGIN if window == MAIN else MAIN
                        self.assertEqual(s.find_windows(other), [])
                    finally:
                        p.kill()

    def test_xdg_config_home_has_no_effect(self):
        with harness.Session() as s:
            # A saved code with the auto-login marker, but where only XDG_CONFIG_HOME points.
            xdg_state = os.path.join(s.xdg_config, "verarovuv")
            os.makedirs(xdg_state)
            for name, content in (("uuid.txt", "xdg-code-123"), ("auto_login.txt", "1")):
                with open(os.path.join(xdg_state, name), "w") as f:
                    f.write(content)
            chown_tree(s, xdg_state)
            # The desktop's settings store (keyfile backend) lives here too, as on a desktop
            # that has run before: the start reads the desktop proxy settings, and the
            # settings tool makes the store's directory on any read when it is missing.
            store = os.path.join(s.xdg_config, "glib-2.0", "settings")
            os.makedirs(store, mode=0o700)
            chown_tree(s, os.path.join(s.xdg_config, "glib-2.0"))
            before = snapshot(s.xdg_config)
            p = s.start(env={"XDG_CONFIG_HOME": s.xdg_config})
            s.wait_window(LOGIN)  # no auto-login: the code under XDG_CONFIG_HOME is not read
            self.assertTrue(os.path.isdir(s.state_dir))
            self.assertEqual(os.listdir(s.state_dir), [])
            self.assertEqual(snapshot(s.xdg_config), before)
            p.kill()


if __name__ == "__main__":
    unittest.main()
