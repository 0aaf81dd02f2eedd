"""Shared pieces of the window tests: the catalogue's texts, a fake account server on
127.0.0.1:18443, per-test state resets, and the windows' controls by accessible role and name."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import harness

SHARE_LINK = ("vless://0f3c2a6e-1b2d-4c5e-8f90-a1b2c3d4e5f6@jp1.vpn.test:443?encryption=none"
              "&security=reality&sni=jp1.vpn.test&fp=chrome"
              "&pbk=dGVzdC1zZXJ2ZXItcHVibGljLWtleS0zMi1ieXRlcw&sid=ab12&type=tcp#jp1")
ACCOUNT_PORT = 18443

def _catalogue(table="en"):
    try:
        with open(os.path.join(harness.bin_dir(), "languages.json"), encoding="utf-8") as f:
            return json.load(f).get(table, {})
    except (OSError, ValueError):
        return {}


def text(key, table="en"):
    """What the program shows for a text key under a LANG that chooses this table."""
    value = _catalogue(table).get(key)
    return value if isinstance(value, str) else key


def message(key, table="en"):
    messages = _catalogue(table).get("messages")
    value = messages.get(key) if isinstance(messages, dict) else None
    return value if isinstance(value, str) else key


def controls(table="en"):
    """The windows' controls as (accessible role, name) pairs, named as the catalogue table
    labels them; the masked code entry is the login window's only one of its role."""
    return {
        "login_entry": ("password text", None),
        "login_check": ("check box", text("auto_login", table)),
        "login_button": ("push button", text("login_button", table)),
        "main_connect": ("push button", text("open_vpn", table)),
        "main_disconnect": ("push button", text("close_vpn", table)),
        "main_autostart": ("check box", text("autostart", table)),
    }


_EN = controls()
LOGIN_ENTRY = _EN["login_entry"]
LOGIN_CHECK = _EN["login_check"]
LOGIN_BUTTON = _EN["login_button"]
MAIN_CONNECT = _EN["main_connect"]
MAIN_DISCONNECT = _EN["main_disconnect"]
MAIN_AUTOSTART = _EN["main_autostart"]


def title_regex(title):
    """An xdotool name pattern that matches exactly this title."""
    specials = set(".^$*+?()[]{}|\\")
    return "^" + "".join("\\" + c if c in specials else c for c in title) + "$"


class FakeService:
    """tests/support/fake_service.py on one loopback port; its routes can change while it runs."""

    def __init__(self, port, routes, tls=False):
        self.port = port
        self.tls = tls
        self.dir = tempfile.mkdtemp(prefix="verarovuv-service-")
        self.routes_path = os.path.join(self.dir, "routes.json")
        self.log = os.path.join(self.dir, "requests.log")
        self.proc = None
        self.set_routes(routes)

    def set_routes(self, routes):
        # Replaced whole, so the server never reads a half-written file.
        tmp = self.routes_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(routes, f)
        os.replace(tmp, self.routes_path)

    def __enter__(self):
        ready = os.path.join(self.dir, "ready")
        argv = [sys.executable,
                os.path.join(harness.source_dir(), "tests", "support", "fake_service.py"),
                "--port", str(self.port), "--routes", self.routes_path, "--log", self.log,
                "--ready-file", ready]
        if self.tls:
            ca = harness.test_ca_dir()
            argv += ["--cert", os.path.join(ca, "server.pem"),
                     "--key", os.path.join(ca, "server.key")]
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        if not harness.wait_until(lambda: os.path.exists(ready) or self.proc.poll() is not None,
                                  15) or self.proc.poll() is not None:
            self.__exit__()
            raise RuntimeError(f"fake_service.py on port {self.port} did not start")
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def close(self):
        self.__exit__()

    def requests(self, path=None):
        try:
            with open(self.log, encoding="utf-8") as f:
                entries = [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []
        return [e for e in entries if path is None or e["path"] == path]

    def wait_requests(self, count, timeout=15):
        return harness.wait_until(lambda: len(self.requests()) >= count, timeout)


class FakeAccountServer(FakeService):
    """The account server on 127.0.0.1:18443 with the test CA's server certificate."""

    def __init__(self, answer=None, status=200):
        if answer is None:
            answer = {"zone": "ap-northeast-1", "v2rayurl": SHARE_LINK}
        super().__init__(ACCOUNT_PORT, self._routes(answer, status), tls=True)

    @staticmethod
    def _routes(answer, status):
        return {"/getuserinfo": {"status": status, "json": answer}}

    def set_answer(self, answer, status=200):
        self.set_routes(self._routes(answer, status))

    def requests(self, path="/getuserinfo"):
        """The account requests; the program's update check asks this port too (and gets
        404 here)."""
        return super().requests(path)


def reset(session):
    """Empties the state directory, the autostart directory and the desktop settings."""
    for path in (session.state_dir, os.path.join(session.home, ".config", "autostart"),
                 os.path.join(session.xdg_config, "glib-2.0")):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        elif os.path.lexists(path):
            os.remove(path)
    kill_cores(session)


def core_pattern(session):
    return os.path.join(session.state_dir, "xray") + " run -c"


def kill_cores(session):
    subprocess.run(["pkill", "-KILL", "-f", core_pattern(session)], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    harness.wait_until(lambda: cores(session) == 0, 5)


def proxy_settings(session):
    """The desktop proxy keys the program writes, as gsettings prints them."""
    keys = [("org.gnome.system.proxy", "mode"), ("org.gnome.system.proxy", "ignore-hosts"),
            ("org.gnome.system.proxy.http", "host"), ("org.gnome.system.proxy.http", "port"),
            ("org.gnome.system.proxy.https", "host"), ("org.gnome.system.proxy.https", "port"),
            ("org.gnome.system.proxy.socks", "host"), ("org.gnome.system.proxy.socks", "port")]
    return {f"{schema.rsplit('.', 1)[-1]}.{key}": session.gsettings_get(schema, key)
            for schema, key in keys}


def wait_box(session, title, timeout=15, windows=1):
    """The box with this title, as its accessible node (an alert), once the window manager has
    put it on the screen (windows: how many windows then carry the title, for a box titled like
    the window it belongs to). The toolkit names a box's accessible after its kind
    ("Information", "Error"), not after its title, so the title is read from the window
    manager's side; boxes are modal, so exactly one shows."""
    mapped = harness.wait_until(lambda: len(session.find_windows(title_regex(title))) >= windows,
                                timeout, 0.05)
    if not mapped:
        raise AssertionError(f"no box {title!r} on the screen; open: {session.window_names()}")
    session.wait_control("alert", timeout=timeout)
    boxes = session.find_controls("alert")
    if len(boxes) != 1:
        raise AssertionError(f"{len(boxes)} boxes show: {boxes}")
    return boxes[0]


def acknowledge(session, title, timeout=15, windows=1):
    """Waits for the box with this title, clicks its one button (OK) and waits until the box
    has gone from the accessible tree and from the screen."""
    wait_box(session, title, timeout, windows)
    buttons = session.find_controls("push button", within=("alert", None))
    if len(buttons) != 1:
        raise AssertionError(f"box {title!r} has {len(buttons)} buttons: {buttons}")
    session.click_at(buttons[0])
    session.wait_no_control("alert", timeout=10)
    gone = harness.wait_until(lambda: len(session.find_windows(title_regex(title))) < windows,
                              10, 0.05)
    if not gone:
        raise AssertionError(f"box {title!r} still on the screen")


def close_window(session, wid):
    """Asks the window manager to close the window (openbox binds Alt+F4 to Close)."""
    session.activate(wid)
    # The window manager closes the window it believes focused, and it learns of the focus
    # change from its own event queue; nothing it publishes tells when it has, so pause.
    time.sleep(0.15)
    session.xdotool("key", "--clearmodifiers", "alt+F4")


def login_title(table="en"):
    return title_regex(text("login_title", table))


def main_title(table="en"):
    return title_regex(text("app_title", table))


def settle(seconds=1.0):
    """A pause before checking that something did NOT happen (never for a speed claim)."""
    time.sleep(seconds)


def sanitized(pid):
    """Whether the process runs under a sanitizer runtime (a sanitize or tsan build)."""
    try:
        with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as f:
            return any(lib in f.read() for lib in ("libasan.so", "libtsan.so", "libubsan.so"))
    except OSError:
        return False


def end(program, timeout=10):
    """Ends a program that is still running; returns its exit status. A sanitized program
    gets several seconds to finish an exit it has begun: its leak check at exit takes a while,
    and a kill in the middle of it loses the report and the exit status."""
    status = program.wait(8 if sanitized(program.pid) else 0.1)
    if status is None:
        program.kill()
        status = program.wait(timeout)
    return status


def logged_in(session):
    """A saved code and the marker, so the program opens the main window directly."""
    session.write_state("uuid.txt", "abcdef", mode=0o600)
    session.write_state("auto_login.txt", "1")


class ToolLog:
    """A directory of wrappers for gsettings and pkill that log each call, with the number of
    running cores at that moment, and then run the real tool; gsettings may first sleep, or
    exit with a given status instead. Put first in the PATH."""

    def __init__(self, session, tools=("gsettings", "pkill"), gsettings_delay=0.0,
                 gsettings_exit=None):
        self.dir = tempfile.mkdtemp(prefix="verarovuv-tools-")
        os.chmod(self.dir, 0o777)
        self.log = os.path.join(self.dir, "calls.log")
        open(self.log, "w").close()
        os.chmod(self.log, 0o666)
        pattern = core_pattern(session)
        for tool in tools:
            real = shutil.which(tool, path="/usr/bin:/bin")
            pause, tail = "", f"exec {real} \"$@\"\n"
            if tool == "gsettings":
                pause = f"sleep {gsettings_delay}\n" if gsettings_delay else ""
                if gsettings_exit is not None:
                    tail = f"echo 'gsettings: refused' >&2\nexit {gsettings_exit}\n"
            path = os.path.join(self.dir, tool)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n"
                        f"cores=$(/usr/bin/pgrep -c -f '{pattern}')\n"
                        f"echo \"{tool} $* cores=$cores\" >> '{self.log}'\n"
                        + pause + tail)
            os.chmod(path, 0o755)

    def path_dirs(self):
        return [self.dir, "/usr/local/bin", "/usr/bin", "/bin"]

    def calls(self, tool=None):
        with open(self.log, encoding="utf-8") as f:
            lines = [line.rstrip("\n") for line in f if line.strip()]
        return [l for l in lines if tool is None or l.startswith(tool + " ")]

    def switch_calls(self, tool=None):
        """The calls less the read of the desktop proxy settings that every start makes once,
        before its window (it switches nothing; its own tests are elsewhere)."""
        return [c for c in self.calls(tool)
                if not c.startswith("gsettings list-recursively org.gnome.system.proxy ")]

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_config(session, timeout=15):
    """Waits for the configuration that the account lookup writes; fails the test without."""
    if not session.wait_file(os.path.join(session.state_dir, "config.json"), timeout):
        raise AssertionError("the account lookup wrote no configuration")


def cores(session):
    """The number of running cores started from the session's state directory."""
    return session.process_count(core_pattern(session))


def menu_windows(session):
    """Mapped override-redirect top-level windows: pop-up menus and the like."""
    out = session.run(["xwininfo", "-root", "-children"]).stdout
    ids = set()
    for line in out.splitlines():
        word = line.strip().split(" ", 1)[0]
        if word.startswith("0x"):
            attrs = session.run(["xwininfo", "-id", word]).stdout
            if "Override Redirect State: yes" in attrs and "IsViewable" in attrs:
                ids.add(int(word, 16))
    return ids


SWITCH_ON = [
    "set org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']",
    "set org.gnome.system.proxy.http host 127.0.0.1",
    "set org.gnome.system.proxy.http port 1080",
    "set org.gnome.system.proxy.https host 127.0.0.1",
    "set org.gnome.system.proxy.https port 1080",
    "set org.gnome.system.proxy.socks host 127.0.0.1",
    "set org.gnome.system.proxy.socks port 10809",
    "set org.gnome.system.proxy mode manual",
]
SWITCHED_ON = {
    "proxy.mode": "'manual'",
    "proxy.ignore-hosts": "['localhost', '127.0.0.0/8', '::1']",
    "http.host": "'127.0.0.1'", "http.port": "1080",
    "https.host": "'127.0.0.1'", "https.port": "1080",
    "socks.host": "'127.0.0.1'", "socks.port": "10809",
}


def write_as_user(session, path, content):
    """Writes a file (and its missing parents) owned by the session's user, as if that user
    had made it."""
    missing = []
    d = os.path.dirname(path)
    while not os.path.isdir(d):
        missing.append(d)
        d = os.path.dirname(d)
    for d in reversed(missing):
        os.mkdir(d)
        os.chown(d, session.pw.pw_uid, session.pw.pw_gid)
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)
    os.chown(path, session.pw.pw_uid, session.pw.pw_gid)
