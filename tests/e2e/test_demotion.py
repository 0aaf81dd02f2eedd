"""A root start end to end: the built program started as root relaunches itself through `su`
as the desktop user, under Xvfb, or ends with status 1 when no desktop user exists.

Needs root, as CI runs. The relaunch goes through a real `su` into a real login shell, so the
desktop user here is an account of its own with a shell (the harness's test user has none),
created for these tests and removed afterwards. The relaunched program's home is "/home/" and
the user name, so each root start runs in a private mount namespace with an empty "/home"
holding only that user's directory; the machine's "/home" is never touched.
"""

import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

DEMO_USER = "verarovuv-demo"
FOUND = f"检测到桌面用户: {DEMO_USER}\n正在以 {DEMO_USER} 身份重新启动...\n"
NOT_FOUND = ("错误: 以 root 身份运行，但无法检测到桌面用户。\n"
             "Error: Running as root, but cannot detect desktop user.\n"
             "请使用普通用户运行此程序。\n")
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Run by `unshare --mount` as root: an empty /home with the desktop user's directory, then
# the program with PATH set to $2. Arguments: user, "uid:gid", PATH, program, its arguments.
WITH_PRIVATE_HOME = (
    'mount -t tmpfs -o mode=0755 tmpfs /home && mkdir "/home/$1" && chown "$2" "/home/$1" && '
    'export PATH="$3" && shift 3 && exec "$@"')
# The same without any user's directory and without X sockets: nobody to be found.
WITH_NOBODY = (
    'mount -t tmpfs -o mode=0755 tmpfs /home && '
    '{ [ ! -d /tmp/.X11-unix ] || mount -t tmpfs tmpfs /tmp/.X11-unix; } && '
    'export PATH="$1" && shift && exec "$@"')


def live_processes_of(uid):
    """processes_of(uid) without the zombies, which have ended."""
    def live(pid):
        try:
            return proc_text(pid, "stat").decode().rsplit(")", 1)[1].split()[0] != "Z"
        except (OSError, IndexError):
            return False
    return [pid for pid in processes_of(uid) if live(pid)]


def processes_of(uid):
    """Ids of the processes whose real or effective user id is uid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/status") as f:
                for line in f:
                    if line.startswith("Uid:"):
                        real, effective = line.split()[1:3]
                        if uid in (int(real), int(effective)):
                            found.append(int(name))
                        break
        except OSError:
            pass
    return found


def end_processes_of(uid, keep=()):
    """Kills, one id at a time, what the test's own account still runs, but for keep."""
    for _ in range(20):
        left = [pid for pid in processes_of(uid) if pid not in keep]
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        harness.time.sleep(0.1)


def remove_demo_user():
    try:
        pw = pwd.getpwnam(DEMO_USER)
    except KeyError:
        return
    end_processes_of(pw.pw_uid)
    subprocess.run(["userdel", DEMO_USER], check=True, stdout=subprocess.DEVNULL)


def make_demo_user():
    remove_demo_user()  # left by an interrupted run
    subprocess.run(["useradd", "--no-create-home", "--home-dir", f"/home/{DEMO_USER}",
                    "--shell", "/bin/sh", DEMO_USER], check=True, stdout=subprocess.DEVNULL)
    return pwd.getpwnam(DEMO_USER)


def proc_text(pid, name):
    with open(f"/proc/{pid}/{name}", "rb") as f:
        return f.read()


def nul_fields(data):
    return [x.decode() for x in data.split(b"\0")[:-1]]


def lock_state():
    try:
        st = os.lstat(harness.LOCK_FILE)
    except FileNotFoundError:
        return None
    return (st.st_ino, st.st_mode, st.st_uid, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


@unittest.skipUnless(os.geteuid() == 0, "a root start needs root")
class RootStart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pw = make_demo_user()
        try:
            cls.s = harness.Session(user=DEMO_USER).__enter__()
        except BaseException:
            remove_demo_user()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.s.__exit__(None, None, None)
        finally:
            remove_demo_user()

    def tearDown(self):
        # The relaunched program, its bus and launcher; the session's own bus and window
        # manager run as this user too and stay for the next test.
        end_processes_of(self.pw.pw_uid, keep={p.pid for p in self.s._procs})
        for p in self.s._programs:
            p.kill()

    def start_as_root(self, args, path=SYSTEM_PATH, home=None):
        """Starts the program as root with SUDO_USER naming the desktop user, inside a mount
        namespace whose /home holds that user's directory only. HOME is root's own unless
        home is given (as `sudo -E` keeps the user's)."""
        s = self.s
        root_home = os.path.join(s._tmp, "root-home")
        os.makedirs(root_home, exist_ok=True)
        env = {"PATH": SYSTEM_PATH, "HOME": home or root_home, "USER": "root", "LOGNAME": "root",
               "SUDO_USER": DEMO_USER, "DISPLAY": s.display, "LANG": "C.UTF-8",
               "DBUS_SESSION_BUS_ADDRESS": s.bus_address, "XDG_CURRENT_DESKTOP": "KDE"}
        n = len(s._programs)
        out_path = os.path.join(s.logs, f"root{n}.out")
        err_path = os.path.join(s.logs, f"root{n}.err")
        argv = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                WITH_PRIVATE_HOME, "sh", DEMO_USER, f"{self.pw.pw_uid}:{self.pw.pw_gid}", path,
                s.program_path(), *args]
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            popen = subprocess.Popen(argv, env=env, cwd=root_home, stdout=out, stderr=err,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        p = harness.Program(popen, out_path, err_path)
        s._programs.append(p)
        return p, root_home

    def relaunched(self, p):
        """The id of the program's process that runs as the desktop user."""
        exe = os.path.realpath(self.s.program_path())

        def find():
            running = []
            for pid in processes_of(self.pw.pw_uid):
                try:
                    if os.readlink(f"/proc/{pid}/exe") == exe:
                        running.append(pid)
                except OSError:
                    pass
            # During an exec the kernel points exe at the new image some time before it sets
            # the command line (about 0.7 ms for this program, longer under load), so a
            # process met then reads an empty one: only a complete command line counts. A
            # child the program is starting runs its image until its own exec: not it either.
            for pid in running:
                try:
                    argv = nul_fields(proc_text(pid, "cmdline"))
                    parent = int(proc_text(pid, "stat").decode().rsplit(")", 1)[1].split()[1])
                except (OSError, ValueError, IndexError):
                    continue
                if argv and argv[0] == exe and parent not in running:
                    return pid
            return None
        pid = harness.wait_until(find, 30, 0.1)
        if not pid:
            raise AssertionError(f"no relaunched program; root start said {p.stdout_text()!r} "
                                 f"{p.stderr_text()!r}")
        return pid

    def wait_window_of(self, pid):
        found = harness.wait_until(
            lambda: self.s.xdotool("search", "--onlyvisible", "--pid", pid, check=False).split(),
            30, 0.2)
        self.assertTrue(found, f"no window of process {pid}; open: {self.s.window_names()}")

    def access_list(self):
        return self.s.run(["xhost"]).stdout

    def as_demo(self, argv):
        return subprocess.run(argv, capture_output=True, text=True, timeout=30,
                              env={"PATH": SYSTEM_PATH}, user=self.pw.pw_uid,
                              group=self.pw.pw_gid, extra_groups=[])

    def test_root_start_relaunches_as_the_sudo_user(self):
        args = ["1", "two  words", "it's \"quoted\"", "$(id) `id` ; echo x", "-x",
                "line\nbreak"]
        before = set(live_processes_of(self.pw.pw_uid))  # the session's own: X, its bus
        p, root_home = self.start_as_root(args)
        pid = self.relaunched(p)

        self.assertTrue(p.stdout_text().startswith(FOUND), p.stdout_text())
        status = proc_text(pid, "status").decode()
        uids = next(line.split()[1:3] for line in status.splitlines() if line.startswith("Uid:"))
        self.assertEqual(uids, [str(self.pw.pw_uid)] * 2)
        # The arguments in place and unchanged, after the program's own path.
        self.assertEqual(nul_fields(proc_text(pid, "cmdline")),
                         [os.path.realpath(self.s.program_path()), *args])

        env = dict(x.split("=", 1) for x in nul_fields(proc_text(pid, "environ")))
        self.assertEqual(env.get("DISPLAY"), self.s.display)
        self.assertEqual(env.get("HOME"), f"/home/{DEMO_USER}")
        self.assertEqual(env.get("XDG_CURRENT_DESKTOP"), "GNOME")
        self.assertEqual(env.get("XDG_SESSION_TYPE"), "x11")
        self.assertNotIn("SUDO_USER", env)  # a fresh login, nothing of root's environment
        bus = env.get("DBUS_SESSION_BUS_ADDRESS", "")
        self.assertTrue(bus and bus != self.s.bus_address, bus)
        # Its own bus answers, for the desktop user.
        names = self.as_demo(["dbus-send", f"--bus={bus}", "--print-reply",
                              "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.ListNames"])
        self.assertEqual(names.returncode, 0, names.stderr)
        self.assertIn("org.freedesktop.DBus", names.stdout)

        self.wait_window_of(pid)
        self.assertIn(f"SI:localuser:{DEMO_USER}", self.access_list())
        # Only the relaunched start made its state directory, in the user's home; the root
        # start that handed over made nothing in root's.
        self.assertFalse(os.path.exists(os.path.join(root_home, ".config")))
        user_state = f"/proc/{pid}/root/home/{DEMO_USER}/.config/verarovuv"
        self.assertTrue(os.path.isdir(user_state))
        self.assertEqual(os.stat(user_state).st_uid, self.pw.pw_uid)

        # The bus made for the relaunch ends with the program: once it has ended, nothing of
        # the desktop user's runs on.
        os.kill(pid, signal.SIGTERM)
        def left():
            return [proc_text(p, "cmdline") for p in live_processes_of(self.pw.pw_uid)
                    if p not in before]
        self.assertTrue(harness.wait_until(lambda: not left(), 20, 0.1), left())

    def test_root_start_keeping_the_users_home_leaves_nothing_of_roots_there(self):
        # As `sudo -E` starts it: HOME is the desktop user's, whose ~/.config does not exist yet.
        p, _ = self.start_as_root(["1"], home=f"/home/{DEMO_USER}")
        pid = self.relaunched(p)
        self.assertTrue(p.stdout_text().startswith(FOUND), p.stdout_text())
        found = harness.wait_until(
            lambda: self.s.xdotool("search", "--onlyvisible", "--pid", pid, check=False).split(),
            30, 0.2)
        self.assertTrue(found, f"no window of process {pid}; open: {self.s.window_names()}")
        wid = found[0]

        home = f"/proc/{pid}/root/home/{DEMO_USER}"
        not_the_users = []
        for top, dirs, files in os.walk(home):
            for name in dirs + files:
                path = os.path.join(top, name)
                if os.lstat(path).st_uid != self.pw.pw_uid:
                    not_the_users.append(path[len(home):])
        self.assertEqual(not_the_users, [])

        # The login window has the code entry in focus, then the check box and the button.
        # Its own session bus keeps it out of the harness's accessibility bus, so keys it is.
        self.s.type_text(wid, "code-42x")
        self.s.key(wid, "Tab")
        self.s.key(wid, "Tab")
        self.s.key(wid, "space")
        saved = os.path.join(home, ".config", "verarovuv", "uuid.txt")
        self.assertTrue(harness.wait_until(lambda: os.path.exists(saved), 15, 0.2),
                        f"no saved code; the program said {p.stderr_text()!r}")
        with open(saved) as f:
            self.assertEqual(f.read(), "code-42x")
        self.assertEqual(os.stat(saved).st_uid, self.pw.pw_uid)

    def test_relaunch_without_xhost(self):
        self.s.run(["xhost", f"-SI:localuser:{DEMO_USER}"])
        self.assertNotIn(f"SI:localuser:{DEMO_USER}", self.access_list())
        only_su = os.path.join(self.s._tmp, "only-su")
        os.makedirs(only_su, exist_ok=True)
        if not os.path.exists(os.path.join(only_su, "su")):
            os.symlink(shutil.which("su", path=SYSTEM_PATH), os.path.join(only_su, "su"))
        p, _ = self.start_as_root(["1"], path=only_su)
        pid = self.relaunched(p)
        self.assertEqual(p.stdout_text(), FOUND)
        self.assertEqual(nul_fields(proc_text(pid, "cmdline"))[1:], ["1"])
        self.wait_window_of(pid)
        self.assertNotIn(f"SI:localuser:{DEMO_USER}", self.access_list())

    def test_ordinary_user_start_prints_nothing_and_goes_on(self):
        p = self.s.start()
        self.wait_window_of(p.pid)
        self.assertTrue(p.running())
        self.assertEqual(p.stdout_text(), "")
        for line in (FOUND + NOT_FOUND).splitlines():
            self.assertNotIn(line, p.stderr_text())


@unittest.skipUnless(os.geteuid() == 0, "a root start needs root")
class NoDesktopUser(unittest.TestCase):
    def test_three_lines_status_1_and_no_lock(self):
        tmp = tempfile.mkdtemp(prefix="verarovuv-e2e-")
        try:
            fake_bin = os.path.join(tmp, "bin")
            os.makedirs(fake_bin)
            ps_ran = os.path.join(tmp, "ps-ran")
            with open(os.path.join(fake_bin, "ps"), "w") as f:
                f.write("#!/bin/sh\n: > '%s'\nprintf 'USER COMMAND\\nroot systemd\\n"
                        "root gnome-shell\\nroot Xorg\\nroot Xwayland\\n'\n" % ps_ran)
            os.chmod(os.path.join(fake_bin, "ps"), 0o755)
            # (DISPLAY, or None for unset)
            for display in (None, ":0", ":1.0"):
                with self.subTest(display=display):
                    if os.path.exists(ps_ran):
                        os.unlink(ps_ran)
                    env = {"PATH": SYSTEM_PATH, "HOME": tmp, "USER": "root", "LOGNAME": "root",
                           "LANG": "C.UTF-8"}
                    if display is not None:
                        env["DISPLAY"] = display
                    before = lock_state()
                    r = subprocess.run(
                        ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                         WITH_NOBODY, "sh", f"{fake_bin}:{SYSTEM_PATH}",
                         os.path.join(harness.bin_dir(), "verarovuv"), "1"],
                        env=env, cwd=tmp, capture_output=True, timeout=60,
                        stdin=subprocess.DEVNULL)
                    self.assertEqual(r.returncode, 1, r.stderr.decode())
                    self.assertEqual(r.stderr.decode(), NOT_FOUND)
                    self.assertEqual(r.stdout.decode(), "")
                    self.assertEqual(lock_state(), before)
                    self.assertTrue(os.path.exists(ps_ran))  # the process list was asked
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
