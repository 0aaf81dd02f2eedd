"""End-to-end harness: the built program under Xvfb with a window manager and a session bus.

Each Session starts its own X server on a free display, openbox, and a D-Bus session bus,
gives the program a throwaway home directory and settings backend, and tears all of it
down whatever happens. As root, the program runs as an unprivileged test user (a root start
would relaunch itself as the desktop user), which the harness creates when missing.
"""

import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

TEST_USER = "verarovuv-test"
LOCK_FILE = "/tmp/verarovuv.lock"


def bin_dir():
    return os.environ.get("VERAROVUV_BIN_DIR") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "build-test", "bin")


def source_dir():
    return os.environ.get("VERAROVUV_SOURCE_DIR") or os.path.abspath(
        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def test_ca_dir():
    return os.environ.get("VERAROVUV_TEST_CA_DIR") or os.path.join(
        os.path.dirname(bin_dir()), "test-ca")


def ensure_user(name):
    """The user's passwd entry; created (no login, no home) when running as root."""
    try:
        return pwd.getpwnam(name)
    except KeyError:
        if os.geteuid() != 0:
            raise
        # Tests running side by side may create it at the same moment: the loser finds the
        # user there, or the user database locked and tries again.
        for _ in range(50):
            created = subprocess.run(
                ["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                return pwd.getpwnam(name)
            except KeyError:
                time.sleep(0.1)
        created.check_returncode()
        raise KeyError(name)


def wait_until(pred, timeout, interval=0.05):
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= end:
            return value
        time.sleep(interval)


class Program:
    """One run of the program (or another command) as the session's user."""

    def __init__(self, popen, out_path, err_path):
        self.popen = popen
        self.pid = popen.pid
        self.out_path = out_path
        self.err_path = err_path

    def wait(self, timeout=10):
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def running(self):
        return self.popen.poll() is None

    def stdout_text(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr_text(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def kill(self):
        # The program and its core share one process group.
        try:
            os.killpg(self.popen.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.wait(5)


class Session:
    def __init__(self, desktop="GNOME", lang="en_US.UTF-8", user=None):
        self.desktop = desktop
        self.lang = lang
        self.user_name = user
        self._procs = []
        self._programs = []
        self._tmp = None

    # --- set-up and tear-down -------------------------------------------------------

    def __enter__(self):
        try:
            self._setup()
        except BaseException:
            self._teardown()
            raise
        return self

    def __exit__(self, *exc):
        self._teardown()
        return False

    def _setup(self):
        if os.geteuid() == 0:
            self.pw = ensure_user(self.user_name or TEST_USER)
        else:
            self.pw = pwd.getpwuid(os.geteuid())
        self._tmp = tempfile.mkdtemp(prefix="verarovuv-e2e-")
        os.chmod(self._tmp, 0o755)
        self.home = os.path.join(self._tmp, "home")
        self.xdg_config = os.path.join(self._tmp, "xdg-config")
        self.logs = os.path.join(self._tmp, "logs")
        for d in (self.home, self.xdg_config):
            os.makedirs(d)
            self._chown(d)
        os.makedirs(self.logs)
        os.chmod(self.logs, 0o777)
        self.state_dir = os.path.join(self.home, ".config", "verarovuv")
        self._adopt_lock_file()

        # Xvfb picks a free display number itself and tells it through a pipe.
        r, w = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             "-ac"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(w)
        self._procs.append(xvfb)
        number = b""
        end = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < end:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        if not number.strip():
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

        bus = self._spawn_as_user(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE)
        self._procs.append(bus)
        self.bus_address = bus.stdout.readline().decode().strip()
        if not self.bus_address:
            raise RuntimeError("dbus-daemon did not start")

        wm_log = os.path.join(self.logs, "openbox.err")
        with open(wm_log, "wb") as err:
            wm = self._spawn_as_user(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                     stderr=err)
        self._procs.append(wm)
        # Openbox owns the WM selection once it manages the screen.
        if not wait_until(lambda: self._wm_running(), 15):
            # Openbox writes its messages to a log under its home rather than to stderr.
            text = ""
            for path in (wm_log, os.path.join(self.home, ".cache", "openbox", "openbox.log")):
                if os.path.exists(path):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        text += f.read()
            raise RuntimeError(f"window manager did not start on {self.display} (openbox "
                               f"status {wm.poll()}, X server status {xvfb.poll()}): {text}")

    def _teardown(self):
        for p in self._programs:
            p.kill()
        for p in reversed(self._procs):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if self._tmp:
            shutil.rmtree(self._tmp, ignore_errors=True)

    def _adopt_lock_file(self):
        # The lock file is machine-wide and is never deleted; one left by a run under another
        # account would make every start of the test user end with "Already running".
        if os.geteuid() == 0 and os.path.exists(LOCK_FILE) and not os.path.islink(LOCK_FILE):
            if os.stat(LOCK_FILE).st_uid != self.pw.pw_uid:
                os.chown(LOCK_FILE, self.pw.pw_uid, self.pw.pw_gid)

    def _chown(self, path):
        if os.geteuid() == 0:
            os.chown(path, self.pw.pw_uid, self.pw.pw_gid)

    def _wm_running(self):
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.base_env(),
                             capture_output=True, text=True).stdout
        return "window id" in out

    # --- environment and processes --------------------------------------------------

    def base_env(self):
        return {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "DISPLAY": getattr(self, "display", ""),
            "HOME": self.home,
            "USER": self.pw.pw_name,
            "LOGNAME": self.pw.pw_name,
            "XDG_CONFIG_HOME": self.xdg_config,
            "GSETTINGS_BACKEND": "keyfile",
            "NO_AT_BRIDGE": "1",
        }

    def _spawn_as_user(self, argv, env=None, **kw):
        full_env = self.base_env()
        if getattr(self, "bus_address", None):
            full_env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        full_env.update(env or {})
        user_kw = {}
        if os.geteuid() == 0:
            user_kw = dict(user=self.pw.pw_uid, group=self.pw.pw_gid, extra_groups=[])
        return subprocess.Popen(argv, env=full_env, cwd=self.home, start_new_session=True,
                                **user_kw, **kw)

    def program_path(self):
        return os.path.join(bin_dir(), "verarovuv")

    def start(self, args=(), env=None, unset=(), path_dirs=None, program=None, argv0=None):
        """Starts the program as the session's user; returns a Program."""
        e = {"XDG_CURRENT_DESKTOP": self.desktop, "LANG": self.lang}
        e.update(env or {})
        if path_dirs is not None:
            e["PATH"] = ":".join(path_dirs)
        full_env = self.base_env()
        full_env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        full_env.update(e)
        for name in unset:
            full_env.pop(name, None)
        n = len(self._programs)
        out_path = os.path.join(self.logs, f"program{n}.out")
        err_path = os.path.join(self.logs, f"program{n}.err")
        exe = program or self.program_path()
        argv = [argv0 or exe, *args]
        user_kw = {}
        if os.geteuid() == 0:
            user_kw = dict(user=self.pw.pw_uid, group=self.pw.pw_gid, extra_groups=[])
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            popen = subprocess.Popen(argv, executable=exe, env=full_env, cwd=self.home,
                                     stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                     start_new_session=True, **user_kw)
        prog = Program(popen, out_path, err_path)
        self._programs.append(prog)
        return prog

    def run(self, argv, env=None, timeout=30):
        """Runs a helper command in the session's environment as root/the caller; returns
        CompletedProcess with text output."""
        full_env = self.base_env()
        full_env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        full_env.update(env or {})
        return subprocess.run(argv, env=full_env, capture_output=True, text=True, timeout=timeout)

    # --- state files ------------------------------------------------------------------

    def _ensure_state_dir(self):
        for d in (os.path.join(self.home, ".config"), self.state_dir):
            if not os.path.isdir(d):
                os.makedirs(d, exist_ok=True)
                self._chown(d)

    def write_state(self, name, content, mode=0o644):
        self._ensure_state_dir()
        path = os.path.join(self.state_dir, name)
        data = content.encode() if isinstance(content, str) else content
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        self._chown(path)
        return path

    def read_state(self, name):
        with open(os.path.join(self.state_dir, name), "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def wait_file(self, path, timeout=10):
        return wait_until(lambda: os.path.exists(path), timeout)

    # --- windows and input ------------------------------------------------------------

    def xdotool(self, *args, check=True):
        r = self.run(["xdotool", *[str(a) for a in args]])
        if check and r.returncode != 0:
            raise RuntimeError(f"xdotool {args} failed: {r.stderr}")
        return r.stdout

    def find_windows(self, name_regex, visible=True):
        args = ["search"]
        if visible:
            args.append("--onlyvisible")
        found = self.xdotool(*args, "--name", name_regex, check=False).split()
        if not found and not name_regex.isascii():
            # xdotool matches the raw WM_NAME bytes, which are not UTF-8 for a Chinese
            # title; match the windows' UTF-8 names here instead.
            pattern = re.compile(name_regex)
            every = self.xdotool(*args, "--name", ".*", check=False).split()
            found = [w for w in every if pattern.search(self.window_name(w))]
        return [int(x) for x in found]

    def wait_window(self, name_regex, timeout=15, visible=True):
        found = wait_until(lambda: self.find_windows(name_regex, visible), timeout, 0.1)
        if not found:
            raise AssertionError(
                f"no window matching {name_regex!r} within {timeout}s; open: {self.window_names()}")
        return found[0]

    def wait_no_window(self, name_regex, timeout=10):
        gone = wait_until(lambda: not self.find_windows(name_regex), timeout, 0.1)
        if not gone:
            raise AssertionError(f"window {name_regex!r} still open")

    def window_name(self, wid):
        return self.xdotool("getwindowname", wid, check=False).strip()

    def window_names(self):
        return [self.window_name(w) for w in self.find_windows(".*")]

    def activate(self, wid):
        self.xdotool("windowactivate", "--sync", wid, check=False)
        self.xdotool("windowfocus", "--sync", wid, check=False)
        time.sleep(0.15)

    def click(self, wid, x, y, button=1):
        self.activate(wid)
        self.xdotool("mousemove", "--window", wid, x, y)
        time.sleep(0.1)
        self.xdotool("click", button)
        time.sleep(0.1)

    def key(self, wid, keys):
        self.activate(wid)
        self.xdotool("key", "--clearmodifiers", keys)
        time.sleep(0.1)

    def type_text(self, wid, text):
        self.activate(wid)
        self.xdotool("type", "--delay", "30", "--", text)
        time.sleep(0.1)

    def window_geometry(self, wid):
        out = self.xdotool("getwindowgeometry", "--shell", wid)
        vals = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(vals["X"]), int(vals["Y"]), int(vals["WIDTH"]), int(vals["HEIGHT"])

    def xprop(self, wid, prop):
        return self.run(["xprop", "-id", str(wid), prop]).stdout

    def net_wm_state(self, wid):
        out = self.xprop(wid, "_NET_WM_STATE")
        return re.findall(r"_NET_WM_STATE_[A-Z_]+", out)

    def is_iconified(self, wid):
        return "Iconic" in self.xprop(wid, "WM_STATE")

    def screenshot(self, path):
        self.run(["xwd", "-root", "-silent", "-out", path])

    def set_clipboard(self, text):
        """Puts text on the CLIPBOARD selection, served by xclip until the session ends."""
        p = subprocess.Popen(["xclip", "-selection", "clipboard", "-i", "-quiet"],
                             stdin=subprocess.PIPE, env=dict(self.base_env()),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        p.stdin.write(text.encode())
        p.stdin.close()
        self._procs.append(p)
        time.sleep(0.3)

    def gsettings_get(self, schema, key):
        r = self.run(["gsettings", "get", schema, key])
        if r.returncode != 0:
            raise RuntimeError(r.stderr)
        return r.stdout.strip()

    def process_count(self, pattern):
        """Number of processes whose command line matches pattern (pgrep -f)."""
        r = subprocess.run(["pgrep", "-f", "-c", pattern], capture_output=True, text=True)
        return int(r.stdout.strip() or 0)


class SessionCase(unittest.TestCase):
    """Test cases that share one Session (self.s) for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.s = Session().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.s.__exit__(None, None, None)


def json_dump(value):
    return json.dumps(value, ensure_ascii=False)


def accessible_tree(session, app="verarovuv", pid=None, timeout=15):
    """The accessible tree of a program running in the session, as a list of dicts with
    "role", "name", "text" and "depth" (tests/e2e/atspi_dump.py, system Python with
    python3-gi and gir1.2-atspi-2.0). The program must have been started with
    unset=["NO_AT_BRIDGE"] so that it joins the accessibility bus. With pid (a Program's pid),
    only that process is read. Reads what a box or window says, which X properties do not
    carry."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_dump.py")
    argv = ["/usr/bin/python3", script, app] + ([str(pid)] if pid is not None else [])
    proc = session._spawn_as_user(argv, env={"NO_AT_BRIDGE": "0"},
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    return json.loads(out.decode() or "[]")


def accessible_labels(session, app="verarovuv", pid=None, timeout=15):
    """The texts of the program's labels, in document order."""
    return [n["text"] or n["name"] for n in accessible_tree(session, app, pid, timeout)
            if n["role"] == "label" and (n["text"] or n["name"])]
