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
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

TEST_USER = "verarovuv-test"
SECOND_USER = "verarovuv-test2"  # another account of the machine, for the lock across users
LOCK_FILE = "/tmp/verarovuv.lock"
# The start's one line when no Secret Service answers on the session's bus (the harness's bus
# has none unless a test starts one): the code is then kept in the state directory's file.
NO_KEYRING = "Keyring unavailable ("


def bin_dir():
    return os.environ.get("VERAROVUV_BIN_DIR") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "build-test", "bin")


def source_dir():
    return os.environ.get("VERAROVUV_SOURCE_DIR") or os.path.abspath(
        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def test_ca_dir():
    return os.environ.get("VERAROVUV_TEST_CA_DIR") or os.path.join(
        os.path.dirname(bin_dir()), "test-ca")


def build_setting(name):
    """A cache setting of the build under test, as CMake holds it."""
    with open(os.path.join(os.path.dirname(bin_dir()), "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    raise KeyError(f"{name} is not a setting of the build under test")


def watchdog_cycle():
    """Seconds between two of the watchdog's probes in the build under test."""
    return int(build_setting("WATCHDOG_CYCLE_SECONDS"))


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
    def __init__(self, desktop="GNOME", lang="en_US.UTF-8", user=None, accessible=False):
        """accessible: the programs join the accessibility bus, so that their controls can
        be found by role and name (at the cost of the toolkit opening the desktop settings
        at start, which a test of what a start touches must not see)."""
        self.desktop = desktop
        self.lang = lang
        self.user_name = user
        self.accessible_programs = accessible
        self._procs = []
        self._programs = []
        self._tmp = None
        self._agent = None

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

        # Xvfb picks a free display number itself and tells it through a pipe. Without
        # -noreset the server resets whenever its last client leaves: the first look for the
        # window manager (xprop) can come and go before openbox has connected, and openbox,
        # connecting during that reset, then fails to open the display.
        r, w = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             "-ac", "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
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
        # A fresh server often loses the first key sent to it (seen as an Alt+F4 that closed
        # nothing in about one session of four), so a harmless one goes first.
        self.xdotool("key", "shift")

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
            for stream in (p.stdin, p.stdout, p.stderr):
                if stream:
                    stream.close()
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
        env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "DISPLAY": getattr(self, "display", ""),
            "HOME": self.home,
            "USER": self.pw.pw_name,
            "LOGNAME": self.pw.pw_name,
            "XDG_CONFIG_HOME": self.xdg_config,
            "GSETTINGS_BACKEND": "keyfile",
            "NO_AT_BRIDGE": "1",
        }
        # A sanitizer build's test names the directory its programs' reports go to
        # (tests/support/sanitizer_check.sh); without it they go to the build's catch-all one.
        reports = os.environ.get("VERAROVUV_SANITIZER_REPORTS")
        if reports:
            env["VERAROVUV_SANITIZER_REPORTS"] = reports
        return env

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
        if self.accessible_programs:
            full_env.pop("NO_AT_BRIDGE", None)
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
        """Gives the window the keyboard; input sent afterwards reaches it in order, so no
        pause is needed."""
        self.xdotool("windowactivate", "--sync", wid, check=False)
        self.xdotool("windowfocus", "--sync", wid, check=False)

    def key(self, wid, keys):
        self.activate(wid)
        self.xdotool("key", "--clearmodifiers", keys)

    def type_text(self, wid, text):
        self.activate(wid)
        self.xdotool("type", "--delay", "30", "--", text)

    # --- controls found through the accessibility bus ---------------------------------

    def accessible(self, request, timeout=None):
        """One request to tests/e2e/atspi_agent.py (started on first use as the session's
        user, and again after a failure); returns its list of nodes. Without "pids", asks
        about the programs of this session that still run."""
        request = dict(request)
        if "pids" not in request and "app" not in request:
            request["pids"] = [p.pid for p in self._programs if p.running()]
        limit = float(request.get("timeout", 0)) + (timeout or 20)
        if self._agent is None or self._agent.poll() is not None:
            script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_agent.py")
            self._agent = self._spawn_as_user(["/usr/bin/python3", script],
                                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self._procs.append(self._agent)
        agent = self._agent
        try:
            agent.stdin.write((json.dumps(request) + "\n").encode())
            agent.stdin.flush()
            ready, _, _ = select.select([agent.stdout], [], [], limit)
            line = agent.stdout.readline() if ready else b""
        except OSError:
            line = b""
        if not line:
            # A hung or dead agent is replaced; the next request starts a new one.
            self._agent = None
            try:
                os.killpg(agent.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            raise RuntimeError(f"the accessibility agent gave no answer to {request}")
        reply = json.loads(line.decode())
        if not reply["ok"]:
            raise RuntimeError(f"accessibility request {request} failed: {reply['error']}")
        return reply["nodes"]

    @staticmethod
    def _match(role=None, name=None, states=()):
        match = {"states": list(states)}
        if role is not None:
            match["role"] = role
        if name is not None:
            match["name"] = name
        return match

    def find_controls(self, role=None, name=None, states=("showing",), within=None,
                      timeout=0, absent=False):
        """The showing nodes with this role and name (None: any) of the session's programs;
        within a (role, name) pair limits the search to what that node holds. With a
        timeout, waits until there is one (or, with absent, until there is none)."""
        request = {"op": "find", "match": self._match(role, name, states), "timeout": timeout,
                   "absent": absent}
        if within is not None:
            request["within"] = self._match(*within)
        return self.accessible(request)

    def wait_control(self, role=None, name=None, states=("showing",), within=None, timeout=15):
        """The first showing node with this role and name; fails when none comes in time."""
        found = self.find_controls(role, name, states, within, timeout)
        if not found:
            raise AssertionError(
                f"no {role} {name!r} with {list(states)} within {timeout}s; the programs show: "
                + json.dumps(self.accessible({"op": "tree"}), ensure_ascii=False)[:4000])
        return found[0]

    def wait_no_control(self, role=None, name=None, states=("showing",), within=None,
                        timeout=10):
        left = self.find_controls(role, name, states, within, timeout, absent=True)
        if left:
            raise AssertionError(f"{role} {name!r} still showing after {timeout}s")

    def click_at(self, node, button=1):
        """Real pointer input at the middle of a node's extents on the screen."""
        x, y, w, h = node["extents"] or (0, 0, 0, 0)
        if w <= 0 or h <= 0:
            raise AssertionError(f"{node['role']} {node['name']!r} has no place on the screen")
        self.move_pointer(x + w // 2, y + h // 2)
        self.xdotool("click", button)

    def pointer(self):
        out = self.xdotool("getmouselocation", "--shell")
        vals = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(vals["X"]), int(vals["Y"])

    def move_pointer(self, x, y):
        # "mousemove --sync" waits for a motion, which never comes when the pointer is
        # already there.
        if self.pointer() != (x, y):
            self.xdotool("mousemove", "--sync", x, y)

    def press(self, wid, role, name, button=1):
        """Brings the window forward (unless wid is None, as inside an open menu) and clicks
        the control with this role and name (None: the only one of its role) with the real
        pointer; returns the control's node."""
        if wid is not None:
            self.activate(wid)
        found = self.find_controls(role, name, timeout=15)
        if len(found) != 1:
            raise AssertionError(f"{len(found)} showing {role} {name!r}: {found}")
        self.click_at(found[0], button)
        return found[0]

    def window_geometry(self, wid):
        out = self.xdotool("getwindowgeometry", "--shell", wid)
        vals = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(vals["X"]), int(vals["Y"]), int(vals["WIDTH"]), int(vals["HEIGHT"])

    def xprop(self, wid, prop):
        return self.run(["xprop", "-id", str(wid), prop]).stdout

    def is_iconified(self, wid):
        return "Iconic" in self.xprop(wid, "WM_STATE")

    def set_clipboard(self, text):
        """Puts text on the CLIPBOARD selection, served by xclip until the session ends."""
        p = subprocess.Popen(["xclip", "-selection", "clipboard", "-i", "-quiet"],
                             stdin=subprocess.PIPE, env=dict(self.base_env()),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        p.stdin.write(text.encode())
        p.stdin.close()
        self._procs.append(p)
        served = wait_until(lambda: self.run(["xclip", "-selection", "clipboard", "-o"],
                                             timeout=5).stdout == text, 5, 0.05)
        if not served:
            raise RuntimeError("xclip does not serve the clipboard")

    def gsettings_get(self, schema, key):
        r = self.run(["gsettings", "get", schema, key])
        if r.returncode != 0:
            raise RuntimeError(r.stderr)
        return r.stdout.strip()

    def process_count(self, pattern):
        """Number of processes whose command line matches pattern (pgrep -f)."""
        r = subprocess.run(["pgrep", "-f", "-c", pattern], capture_output=True, text=True)
        return int(r.stdout.strip() or 0)


def start_as_second_user(session, umask=-1):
    """Starts the program as SECOND_USER (root only), with a home and a settings directory
    of its own and the given file-creation mask (-1: this process's), on the session's
    display and bus; returns the Program and that user's passwd entry."""
    pw = ensure_user(SECOND_USER)
    home = os.path.join(session._tmp, "home-second")
    os.makedirs(home, exist_ok=True)
    os.chown(home, pw.pw_uid, pw.pw_gid)
    env = session.base_env()
    env.update({"HOME": home, "USER": pw.pw_name, "LOGNAME": pw.pw_name,
                "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "DBUS_SESSION_BUS_ADDRESS": session.bus_address,
                "XDG_CURRENT_DESKTOP": session.desktop, "LANG": session.lang})
    n = len(session._programs)
    out_path = os.path.join(session.logs, f"second{n}.out")
    err_path = os.path.join(session.logs, f"second{n}.err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        popen = subprocess.Popen([session.program_path()], env=env, cwd=home, stdout=out,
                                 stderr=err, stdin=subprocess.DEVNULL, start_new_session=True,
                                 user=pw.pw_uid, group=pw.pw_gid, extra_groups=[], umask=umask)
    prog = Program(popen, out_path, err_path)
    session._programs.append(prog)
    return prog, pw


class SessionCase(unittest.TestCase):
    """Test cases that share one Session (self.s) for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.s = Session(accessible=True).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.s.__exit__(None, None, None)


def accessible_tree(session, app="verarovuv", pid=None, timeout=15):
    """The accessible tree of a program running in the session, as a list of dicts with
    "role", "name", "text", "states", "extents", "depth" and "pid" (tests/e2e/atspi_agent.py).
    The program must have joined the accessibility bus (a Session made with accessible=True,
    or a start with unset=["NO_AT_BRIDGE"]). With pid (a Program's pid), only that process is
    read, else every application named app. Reads what a box or window says, which X
    properties do not carry."""
    request = {"op": "tree"}
    if pid is not None:
        request["pids"] = [pid]
    else:
        request["app"] = app
    return session.accessible(request, timeout)


def accessible_labels(session, app="verarovuv", pid=None, timeout=15):
    """The texts of the program's labels, in document order."""
    return [n["text"] or n["name"] for n in accessible_tree(session, app, pid, timeout)
            if n["role"] == "label" and (n["text"] or n["name"])]
