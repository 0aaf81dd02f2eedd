"""The access code in the desktop's keyring, end to end under Xvfb: with gnome-keyring-daemon
on the session's bus (started as the session's user, its login keyring unlocked with a
throwaway password, as a desktop login leaves it) a login with auto-login on leaves no
uuid.txt, secret-tool finds the code under the schema's attribute, and the next start logs in
by itself. With a Secret Service that owns the name and never answers, the start goes on with
the file after the time limit, and the window takes input. libsecret and the libraries under it
are in the process only where a Secret Service owns its name."""

import os
import stat
import subprocess
import unittest

import harness
import ui_support as u

ATTRIBUTE = ["verarovuv", "access-code"]
# libsecret and the libraries it brings, as their files are named in /proc/PID/maps.
SECRET_LIBRARIES = ("libsecret-1.so", "libgcrypt.so", "libgpg-error.so")


def mapped_files(pid):
    """The names of the files mapped into the process."""
    with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as f:
        return {os.path.basename(line.split()[-1]) for line in f if len(line.split()) >= 6}


def linked_files(path):
    """The names of the libraries the dynamic loader maps at the program's exec."""
    out = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    return {line.split()[0] for line in out.splitlines() if "=>" in line}


def has(files, library):
    return any(name.startswith(library) for name in files)


class Keyring(harness.SessionCase):
    def setUp(self):
        u.reset(self.s)

    def as_user(self, argv, stdin=None, timeout=30):
        """Runs argv as the session's user on its bus (the bus refuses root)."""
        p = self.s._spawn_as_user(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        out, err = p.communicate(stdin, timeout=timeout)
        return p.returncode, out.decode(), err.decode()

    def secrets_owned(self):
        _, out, _ = self.as_user(["dbus-send", "--session", "--print-reply",
                                  "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.NameHasOwner",
                                  "string:org.freedesktop.secrets"])
        return "boolean true" in out

    def start_service(self, argv, env=None):
        log = open(os.path.join(self.s.logs, f"service{len(self.s._procs)}.err"), "wb")
        self.addCleanup(log.close)
        p = self.s._spawn_as_user(argv, env=env, stdout=subprocess.DEVNULL, stderr=log)

        def stop():
            p.kill()
            p.wait(10)
            harness.wait_until(lambda: not self.secrets_owned(), 10, 0.1)
        self.addCleanup(stop)
        self.assertTrue(harness.wait_until(lambda: self.secrets_owned() or p.poll() is not None,
                                           20, 0.1) and p.poll() is None,
                        "the Secret Service did not start")

    def start_keyring(self):
        runtime = os.path.join(self.s._tmp, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.s._chown(runtime)
        password = os.path.join(runtime, "password")
        with open(password, "w") as f:
            f.write("throwaway-test-password")
        self.s._chown(password)
        self.start_service(["/bin/sh", "-c", 'exec gnome-keyring-daemon --foreground --unlock '
                            '--components=secrets < "$0"', password],
                           env={"XDG_RUNTIME_DIR": runtime})
        self.as_user(["secret-tool", "clear", *ATTRIBUTE])  # an earlier test's entry

    def uuid_file(self):
        return os.path.join(self.s.state_dir, "uuid.txt")

    def test_login_keeps_the_code_in_the_keyring_and_the_next_start_logs_in(self):
        self.start_keyring()
        code = "e2e-code-7f3"  # xdotool types ASCII only here; the integration tests cover more
        p = self.s.start()
        self.addCleanup(u.end, p)
        wid = self.s.wait_window(u.login_title())
        self.s.press(wid, *u.LOGIN_CHECK)
        self.s.press(wid, *u.LOGIN_ENTRY)
        self.s.type_text(wid, f"  {code}  ")
        self.s.press(wid, *u.LOGIN_BUTTON)
        main = self.s.wait_window(u.main_title())
        self.assertFalse(os.path.exists(self.uuid_file()))
        self.assertTrue(os.path.exists(os.path.join(self.s.state_dir, "auto_login.txt")))
        self.assertEqual(self.as_user(["secret-tool", "lookup", *ATTRIBUTE])[:2], (0, code))
        u.close_window(self.s, main)
        self.assertEqual(p.wait(15), 0)

        again = self.s.start()
        self.addCleanup(u.end, again)
        main = self.s.wait_window(u.main_title())
        self.assertFalse(self.s.find_windows(u.login_title()))
        self.assertFalse(os.path.exists(self.uuid_file()))
        self.assertEqual(self.as_user(["secret-tool", "lookup", *ATTRIBUTE])[:2], (0, code))
        u.close_window(self.s, main)
        self.assertEqual(again.wait(15), 0)
        for run in (p, again):
            self.assertNotIn(harness.NO_KEYRING, run.stderr_text())
            self.assertNotIn(code, run.stdout_text() + run.stderr_text())

    def test_secret_libraries_are_loaded_only_with_a_secret_service(self):
        """The program does not link libsecret. A start without a Secret Service reads its
        saved login from the file (the login window shows it) with none of the libraries
        mapped, but for those the toolkit's own links bring at exec (libgcrypt and libgpg-error
        come with libdbus-1 through libsystemd on Debian 12); one whose code is in the keyring
        goes straight to the main window, all of them then loaded."""
        at_exec = linked_files(self.s.program_path())
        self.assertFalse(has(at_exec, "libsecret"), sorted(at_exec))
        roads = (("no Secret Service", u.login_title(), False),
                 ("gnome-keyring-daemon holding the code", u.main_title(), True))
        for road, window, loaded in roads:
            with self.subTest(road):
                u.reset(self.s)
                if loaded:
                    self.start_keyring()
                    self.assertEqual(self.as_user(["secret-tool", "store", "--label=code",
                                                   *ATTRIBUTE], stdin=b"keyring-code-31")[0], 0)
                    self.s.write_state("auto_login.txt", "1")
                else:
                    self.assertFalse(self.secrets_owned())
                    self.s.write_state("uuid.txt", "file-code-31", mode=0o600)
                p = self.s.start()
                self.addCleanup(u.end, p)
                self.s.wait_window(window, 30)
                files = mapped_files(p.pid)
                for library in SECRET_LIBRARIES:
                    self.assertEqual(has(files, library), loaded or has(at_exec, library),
                                     f"{library} in {sorted(files)}")
                u.end(p)  # the next road's start would meet this one's instance lock

    def test_silent_service_leads_to_the_file_after_the_time_limit(self):
        self.start_service(["/usr/bin/python3",
                            os.path.join(harness.source_dir(), "tests/support/silent_secrets.py")])
        self.s.write_state("uuid.txt", "file-code-77", mode=0o600)
        p = self.s.start()
        self.addCleanup(u.end, p)
        # The saved code from the file is in the entry: the login takes it at once.
        wid = self.s.wait_window(u.login_title(), 30)
        self.s.press(wid, *u.LOGIN_BUTTON)
        main = self.s.wait_window(u.main_title())
        self.assertEqual(self.s.read_state("uuid.txt"), "file-code-77")
        self.assertEqual(stat.S_IMODE(os.stat(self.uuid_file()).st_mode), 0o600)
        u.close_window(self.s, main)
        self.assertEqual(p.wait(15), 0)
        said = [line for line in p.stderr_text().splitlines() if line.startswith(harness.NO_KEYRING)]
        self.assertEqual(len(said), 1, p.stderr_text())
        self.assertNotIn("file-code-77", p.stderr_text())


if __name__ == "__main__":
    unittest.main()
