"""End-to-end harness on a real GNOME Shell 43 session: headless, Wayland with Xwayland, the
real dconf settings backend, the Shell's own notification service, GIO's GNOME proxy resolver.

A ShellSession has the method names of harness.Session (start, wait_window, press,
find_controls, gsettings_get, state files, logs), so that a test reads like the Xvfb ones; the
windows, though, are the Shell's, read through org.gnome.Shell.Eval (a test-only extension,
tests/support/shell-eval-extension, turns unsafe mode on), and the program runs either on
Xwayland (mode "x11": real pointer and keyboard through xdotool) or as a native Wayland client
(mode "wayland": no input tool reaches it, so its controls are pressed and filled through the
accessibility bus).

Needs root inside tests/support/isolated.sh: the Shell asks for a system bus, which the
harness starts empty on the namespace's own /run/dbus. Everything of the session runs as the
unprivileged test user. Teardown kills every process that carries the session's runtime
directory, whatever happens.
"""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
import ui_support as u

APP_ID = "io.github.verarovuv.Verarovuv"
EXTENSION = "test-eval@verarovuv.github.io"
EXTENSION_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                             "shell-eval-extension")
SYSTEM_BUS_SOCKET = "/run/dbus/system_bus_socket"
READY_BOUND = 30  # the Shell is ready in about 1.5 s here; a loaded sanitizer run is slower
SHELL_ARGV = ["gnome-shell", "--headless", "--wayland", "--virtual-monitor", "1280x800"]
# The session gnome-session runs for a login (ShellSession(login=True)), and the launcher of its
# one required component, the headless Shell.
LOGIN_SESSION = "verarovuv-test"
LOGIN_SHELL_ID = "verarovuv-test-shell"
SYSTEM_BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""
# GIO's own resolver, as any GNOME application asks it: a fresh process each time, so that
# nothing cached from an earlier answer is read back.
RESOLVE = """
import json, sys
from gi.repository import Gio
r = Gio.ProxyResolver.get_default()
print(json.dumps([type(r).__name__] + [r.lookup(u, None) for u in sys.argv[1:]]))
"""
# The extension Ubuntu ships for status indicators (package gnome-shell-extension-appindicator):
# a StatusNotifierWatcher in the Shell that shows each registered item in the top bar.
APPINDICATOR = "ubuntu-appindicators@ubuntu.com"
WATCHER = "org.kde.StatusNotifierWatcher"
# The items as the watcher lists them ("busname@/path"), each with its properties and the
# first level of its menu as com.canonical.dbusmenu lays it out (with each entry's defaults
# filled in); null while nobody owns the watcher's name. (A click on an entry goes through the
# Shell's own menu, which makes the dbusmenu Event call: see click_panel_menu.)
STATUS_ITEMS = """
import json, sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

def call(name, path, interface, method, args):
    return bus.call_sync(name, path, interface, method, args, None,
                         Gio.DBusCallFlags.NO_AUTO_START, 10000, None).unpack()

def entry(node):
    number, props, children = node
    return {"id": number, "type": props.get("type", "standard"), "label": props.get("label", ""),
            "enabled": props.get("enabled", True), "visible": props.get("visible", True),
            "children": len(children)}

try:
    registered = call("%s", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", ("%s", "RegisteredStatusNotifierItems")))[0]
except GLib.Error:
    print("null")
    sys.exit(0)
items = []
for registration in registered:
    name, _, path = registration.partition("@")
    try:
        props = call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                     GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)))[0]
        item = {k: v for k, v in props.items() if isinstance(v, (str, bool, int))}
        item.update(registered_as=registration, menu=None)
        if props.get("Menu", "/NO_DBUSMENU") != "/NO_DBUSMENU":
            layout = call(name, props["Menu"], "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])))[1]
            item["menu"] = [entry(child) for child in layout[2]]
    except GLib.Error:
        continue  # gone between the list and the look: as if it had gone before
    items.append(item)
print(json.dumps(items))
""" % (WATCHER, WATCHER)
# What the top bar shows of each indicator the extension took in. Of a status notifier item:
# its Id and Title, the icon name it read and the file its icon was loaded from (null while
# the name found no icon, which draws a placeholder), the label beside it, whether the button
# is on the screen, and its menu's entries as the Shell built them. Of a legacy (XEmbed) tray
# icon: only the process that shows it.
PANEL_INDICATORS = """(() => {
    const PopupMenu = imports.ui.popupMenu;
    return Object.entries(Main.panel.statusArea)
        .filter(([key, b]) => b && key.startsWith('appindicator-'))
        .map(([key, b]) => {
            const shown = b.visible && b.mapped;
            if (!b._indicator)
                return {id: null, legacy: true, pid: b._icon ? b._icon.pid : null, shown};
            // The extension wraps the icon it loaded to add emblems to it.
            const outer = b._icon.gicon;
            const gicon = outer && outer.get_icon ? outer.get_icon() : outer;
            return {
                id: b._indicator.id, legacy: false, title: b._indicator.title,
                icon_name: b._indicator._proxy.IconName,
                icon_file: gicon && gicon.get_file ? gicon.get_file().get_path() : null,
                label: b._label ? b._label.text : null, shown,
                menu: b.menu._getMenuItems().map(i => ({
                    separator: i instanceof PopupMenu.PopupSeparatorMenuItem,
                    label: i.label ? i.label.text : null,
                    sensitive: i.sensitive, visible: i.visible})),
            };
        });
})()"""
# Every notification the message tray takes in, and every update of one (a notification
# that replaces another updates it in place): a banner that comes and goes between two looks
# at the tray is still seen.
RECORDER = """(() => {
    if (globalThis.testNotices)
        return true;
    const seen = globalThis.testNotices = [];
    const watch = source => source.connect('notification-added', (s, n) => {
        seen.push([s.title, n.title, n.bannerBodyText]);
        n.connect('updated', () => seen.push([s.title, n.title, n.bannerBodyText]));
    });
    Main.messageTray.getSources().forEach(watch);
    Main.messageTray.connect('source-added', (tray, source) => watch(source));
    return true;
})()"""
_ESCAPES = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v"}


def skip_unless_isolated():
    """The session needs root and the namespaces of tests/support/isolated.sh (its own
    /run/dbus above all: a system bus started on the machine's would be the machine's)."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("a GNOME Shell session needs root (tests/support/isolated.sh)")
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        if not any(" /run/dbus " in line and "verarovuv-test-dbus" in line for line in f):
            raise unittest.SkipTest("not inside tests/support/isolated.sh")


def output_dir(test):
    """Where a test leaves what a person may look at afterwards (pictures of the screen):
    under the build tree, which outlives the test's namespace and its private /tmp."""
    build = os.environ.get("VERAROVUV_BUILD_DIR") or os.path.dirname(harness.bin_dir())
    return os.path.join(build, "e2e-output", test)


def _gvariant_string(text):
    """The string of a gdbus-printed '(true, \\'...\\')' reply."""
    m = re.fullmatch(r"\((true|false), (['\"])(.*)\2\)\s*", text, re.S)
    if not m:
        raise RuntimeError(f"unexpected Eval reply: {text[:500]}")
    body, out, i = m.group(3), [], 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            n = body[i + 1]
            if n in "uU":
                width = 4 if n == "u" else 8
                out.append(chr(int(body[i + 2:i + 2 + width], 16)))
                i += 2 + width
                continue
            out.append(_ESCAPES.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return m.group(1) == "true", "".join(out)


class ShellSession(harness.Session):
    """One GNOME Shell session; mode says how start() runs the program ("x11" on Xwayland,
    "wayland" as a native client) and how controls are pressed.

    login=True makes it a whole login: gnome-session starts the Shell, the settings daemons,
    GNOME Keyring and every autostart entry (~/.config/autostart included), as a login does.
    before_login, when given, is called with the session once its bus is up and before
    gnome-session starts (to leave files or a keyring behind for the login to find). The
    session's keyring start leaves an existing login keyring locked, as an automatic login does
    (see make_login_keyring). extensions names the installed Shell extensions (such as
    APPINDICATOR) that are on when the Shell starts, besides the test one."""

    def __init__(self, mode="x11", lang="en_US.UTF-8", login=False, before_login=None,
                 extensions=()):
        super().__init__(desktop="GNOME", lang=lang, accessible=True)
        self.mode = mode
        self.login = login
        self.before_login = before_login
        self.extensions = tuple(extensions)
        self.shell = None
        self._runtime_marker = None

    # --- set-up and tear-down -------------------------------------------------------

    def _setup(self):
        skip_unless_isolated()
        self.pw = harness.ensure_user(harness.TEST_USER)
        self._tmp = tempfile.mkdtemp(prefix="verarovuv-gnome-")
        os.chmod(self._tmp, 0o755)
        self.home = os.path.join(self._tmp, "home")
        self.xdg_config = os.path.join(self.home, ".config")
        self.runtime = os.path.join(self._tmp, "runtime")
        self.logs = os.path.join(self._tmp, "logs")
        self._runtime_marker = f"XDG_RUNTIME_DIR={self.runtime}".encode()
        for d in (self.home, self.xdg_config, self.runtime):
            os.makedirs(d)
            self._chown(d)
        os.chmod(self.runtime, 0o700)
        os.makedirs(self.logs)
        os.chmod(self.logs, 0o777)
        self.state_dir = os.path.join(self.xdg_config, "verarovuv")
        self.bus_address = f"unix:path={self.runtime}/bus"
        self._adopt_lock_file()

        self._start_system_bus()
        self._procs.append(self._spawn_as_user(
            ["dbus-daemon", "--session", "--nofork", f"--address={self.bus_address}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not harness.wait_until(lambda: os.path.exists(f"{self.runtime}/bus"), 10):
            raise RuntimeError("the session bus did not start")

        # What the Shell must find when it starts: a banner about the screen lock that never
        # times out without input would hide every later one, and a launcher added later is
        # not picked up in time.
        share = os.path.join(self.home, ".local", "share")
        self._write_user_file(os.path.join(share, "gnome-shell", "lock-warning-shown"), "")
        self.launcher_argv = self._install_launcher()
        ext = os.path.join(share, "gnome-shell", "extensions", EXTENSION)
        shutil.copytree(EXTENSION_DIR, ext)
        self._chown_tree(os.path.join(share, "gnome-shell"))
        self._user_check(["gsettings", "set", "org.gnome.shell", "enabled-extensions",
                          str([EXTENSION, *self.extensions])])
        if self.login:
            if self.before_login:
                self.before_login(self)
            self.start_login()
        else:
            self.start_shell()

    def _start_system_bus(self):
        conf = os.path.join(self._tmp, "system-bus.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(SYSTEM_BUS_CONF)
        # A socket left by an earlier session of the same namespace would pass for ready.
        if os.path.lexists(SYSTEM_BUS_SOCKET):
            os.remove(SYSTEM_BUS_SOCKET)
        bus = subprocess.Popen(["dbus-daemon", f"--config-file={conf}", "--nofork",
                                "--nopidfile"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
        self._procs.append(bus)
        if not harness.wait_until(lambda: os.path.exists(SYSTEM_BUS_SOCKET), 10):
            raise RuntimeError("the system bus did not start")

    def start_shell(self):
        """Starts the Shell (again, after a test killed it) and waits until it is ready:
        its notification service answers, Eval works, the overview is closed."""
        log = open(os.path.join(self.logs, "gnome-shell.err"), "ab")
        try:
            self.shell = self._spawn_as_user(SHELL_ARGV, stdout=log, stderr=log)
        finally:
            log.close()
        self._procs.append(self.shell)
        self._wait_shell_ready()

    def start_login(self):
        """Starts gnome-session as a login does, with the headless Shell as its one required
        component, and waits until the Shell is ready. self.shell is then the session
        manager, whose end ends the login; the Shell's output goes to shell_log() as before."""
        applications = os.path.join(self.home, ".local", "share", "applications")
        with open("/usr/share/applications/org.gnome.Shell.desktop", encoding="utf-8") as f:
            entry = [line for line in f.read().splitlines()
                     if not line.startswith(("Exec=", "X-GNOME-HiddenUnderSystemd="))]
        entry.append("Exec=" + " ".join(SHELL_ARGV))
        self._write_user_file(os.path.join(applications, f"{LOGIN_SHELL_ID}.desktop"),
                              "\n".join(entry) + "\n")
        self._write_user_file(
            os.path.join(self.xdg_config, "gnome-session", "sessions", f"{LOGIN_SESSION}.session"),
            f"[GNOME Session]\nName=verarovuv test login\nRequiredComponents={LOGIN_SHELL_ID};\n")
        log = open(os.path.join(self.logs, "gnome-shell.err"), "ab")
        try:
            self.shell = self._spawn_as_user(
                ["/usr/libexec/gnome-session-binary", "--builtin", f"--session={LOGIN_SESSION}",
                 "--disable-acceleration-check"], stdout=log, stderr=log)
        finally:
            log.close()
        self._procs.append(self.shell)
        self._wait_shell_ready()

    def make_login_keyring(self, password, secrets=()):
        """Leaves the login keyring on disk as a password login made it, holding secrets
        ([(attributes list, label, secret)], as secret-tool store takes them), and no keyring
        daemon running: call it before the login (before_login), whose own keyring start then
        finds it locked."""
        daemon = self._spawn_as_user(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            daemon.stdin.write(password.encode())
            daemon.stdin.close()
            if not harness.wait_until(lambda: self._has_owner("org.freedesktop.secrets"), 20,
                                      0.1):
                raise RuntimeError("the keyring daemon did not start")
            for attributes, label, secret in secrets:
                r = subprocess.run(["secret-tool", "store", "--label", label, *attributes],
                                   input=secret, env=self.base_env(), capture_output=True,
                                   text=True, timeout=30, cwd=self.home, user=self.pw.pw_uid,
                                   group=self.pw.pw_gid, extra_groups=[])
                if r.returncode != 0:
                    raise RuntimeError(f"secret-tool store failed: {r.stderr}")
        finally:
            daemon.kill()
            daemon.wait(10)
        if not harness.wait_until(lambda: not self._has_owner("org.freedesktop.secrets"), 10,
                                  0.1):
            raise RuntimeError("the keyring daemon's name stays owned")

    def _wait_shell_ready(self):
        if not harness.wait_until(lambda: self.shell.poll() is not None or self._has_owner(
                "org.freedesktop.Notifications"), READY_BOUND, 0.1) or self.shell.poll():
            raise RuntimeError(f"GNOME Shell not ready (status {self.shell.poll()}): "
                               f"{self.shell_log()[-3000:]}")
        if not harness.wait_until(lambda: self._eval_quiet("1") == 1, 10, 0.1):
            raise RuntimeError("org.gnome.Shell.Eval refused: the test extension is not on; "
                               + self.shell_log()[-3000:])
        # The Shell opens the overview at the end of its start-up animation, which may come
        # after the notification service is up: an overview closed before that opens again.
        if not harness.wait_until(lambda: self.eval("Main.layoutManager._startingUp") is False,
                                  READY_BOUND, 0.1):
            raise RuntimeError("the Shell's start-up does not end")

        def overview_closed():
            self._user_check(["gdbus", "call", "--session", "--dest", "org.gnome.Shell",
                              "--object-path", "/org/gnome/Shell", "--method",
                              "org.freedesktop.DBus.Properties.Set", "org.gnome.Shell",
                              "OverviewActive", "<false>"])
            return harness.wait_until(lambda: self.eval("Main.overview.visible") is False, 2)

        if not harness.wait_until(overview_closed, 10, 0):
            raise RuntimeError("the overview stays open")
        self.eval(RECORDER)

    def _teardown(self):
        tmp, self._tmp = self._tmp, None
        try:
            super()._teardown()
            self.kill_session_processes()
        finally:
            if tmp:
                shutil.rmtree(tmp, ignore_errors=True)

    def kill_session_processes(self):
        """SIGKILL to every process of this session (those the buses started included):
        they all carry its runtime directory in their environment."""
        if not self._runtime_marker:
            return
        for _ in range(20):
            found = []
            for pid in os.listdir("/proc"):
                if not pid.isdigit() or int(pid) == os.getpid():
                    continue
                try:
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        if self._runtime_marker in f.read().split(b"\0"):
                            found.append(int(pid))
                except OSError:
                    continue
            if not found:
                return
            for pid in found:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)

    def _install_launcher(self):
        """Installs the build into ~/.local, as a user-level install does; returns the
        launcher's Exec argv (the installed program)."""
        import test_install  # its install and launcher readers, not its tests
        local = os.path.join(self.home, ".local")
        test_install.install(local)
        self._chown_tree(local)
        entry = test_install.read_launcher(
            os.path.join(local, "share", "applications", f"{APP_ID}.desktop"))
        return test_install.exec_argv(entry["Exec"])

    def _chown_tree(self, root):
        for base, dirs, files in os.walk(root):
            for name in [""] + dirs + files:
                os.lchown(os.path.join(base, name), self.pw.pw_uid, self.pw.pw_gid)
        for d in (os.path.dirname(root), os.path.dirname(os.path.dirname(root))):
            if d.startswith(self.home):
                os.chown(d, self.pw.pw_uid, self.pw.pw_gid)

    def _write_user_file(self, path, content):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
        self._chown_tree(os.path.dirname(path))

    # --- environment and processes --------------------------------------------------

    def base_env(self):
        env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "HOME": self.home,
            "USER": self.pw.pw_name,
            "LOGNAME": self.pw.pw_name,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": self.xdg_config,
            "XDG_CURRENT_DESKTOP": "GNOME",
            "XDG_SESSION_TYPE": "wayland",
            "XDG_SESSION_DESKTOP": "gnome",
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "LANG": "C.UTF-8",
        }
        reports = os.environ.get("VERAROVUV_SANITIZER_REPORTS")
        if reports:
            env["VERAROVUV_SANITIZER_REPORTS"] = reports
        return env

    def x11_env(self):
        """Xwayland's display, with the cookie the Shell made for it (nothing hands it over;
        the newest one is this Shell's)."""
        cookies = glob.glob(os.path.join(self.runtime, ".mutter-Xwaylandauth.*"))
        if not cookies:
            raise RuntimeError("Xwayland has no authority file")
        # The first free display; one an earlier Shell of this namespace left locked is not.
        displays = re.findall(r"Using public X11 display (:\d+)", self.shell_log())
        return {"DISPLAY": displays[-1] if displays else ":0",
                "XAUTHORITY": max(cookies, key=os.path.getmtime), "GDK_BACKEND": "x11"}

    def display_env(self, mode=None):
        """A session's display environment as the Shell hands it to what it starts: both
        displays named; the toolkit's backend chooses one (a GTK 3 program chooses Wayland
        by itself)."""
        env = self.x11_env()
        names = re.findall(r"Using Wayland display name '([^']+)'", self.shell_log())
        env["WAYLAND_DISPLAY"] = names[-1] if names else "wayland-0"
        env["GDK_BACKEND"] = "x11" if (mode or self.mode) == "x11" else "wayland"
        return env

    def program_path(self):
        return self.launcher_argv[0]

    def start(self, args=(), env=None, unset=(), path_dirs=None, program=None, argv0=None):
        """Starts the program, as the launcher names it, on this session's display."""
        e = self.display_env()
        e.update(env or {})
        return super().start(args=args, env=e, unset=unset, path_dirs=path_dirs,
                             program=program, argv0=argv0)

    def run(self, argv, env=None, timeout=30):
        """Runs a helper as the session's user (the session bus refuses other users)."""
        full_env = self.base_env()
        full_env.update(env or {})
        return subprocess.run(argv, env=full_env, capture_output=True, text=True,
                              timeout=timeout, cwd=self.home, user=self.pw.pw_uid,
                              group=self.pw.pw_gid, extra_groups=[])

    def unlock_keyring(self, password="throwaway-test-password"):
        """Creates and unlocks the login keyring with a throwaway password, as the desktop's
        login does with the user's own, before any client asks for a secret; the daemon then
        owns org.freedesktop.secrets on the session bus."""
        r = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                           input=password, env=self.base_env(), capture_output=True, text=True,
                           timeout=30, cwd=self.home, user=self.pw.pw_uid, group=self.pw.pw_gid,
                           extra_groups=[])
        if r.returncode != 0:
            raise RuntimeError(f"gnome-keyring-daemon did not unlock: {r.stderr}")
        if not harness.wait_until(lambda: self._has_owner("org.freedesktop.secrets"), 20, 0.1):
            raise RuntimeError("no Secret Service on the session bus")

    def _user_check(self, argv):
        r = self.run(argv)
        if r.returncode != 0:
            raise RuntimeError(f"{argv} failed: {r.stderr}")
        return r.stdout

    def _has_owner(self, name):
        r = self.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                      "--object-path", "/org/freedesktop/DBus", "--method",
                      "org.freedesktop.DBus.NameHasOwner", name], timeout=10)
        return r.returncode == 0 and "true" in r.stdout

    def shell_log(self):
        with open(os.path.join(self.logs, "gnome-shell.err"), encoding="utf-8",
                  errors="replace") as f:
            return f.read()

    def kill_shell(self):
        """SIGKILL to the Shell: the compositor goes, and Xwayland with it."""
        os.kill(self.shell.pid, signal.SIGKILL)
        self.shell.wait(10)

    # --- the Shell's own state ---------------------------------------------------------

    def _eval_raw(self, code):
        # gdbus reads each argument as GVariant text first: a quoted literal keeps the code
        # from being taken for one (JavaScript's 'x' is GVariant's too).
        literal = '"' + code.replace("\\", "\\\\").replace('"', '\\"').replace(
            "\n", "\\n") + '"'
        r = self.run(["gdbus", "call", "--session", "--dest", "org.gnome.Shell",
                      "--object-path", "/org/gnome/Shell", "--method", "org.gnome.Shell.Eval",
                      literal], timeout=15)
        if r.returncode != 0:
            raise RuntimeError(f"Eval failed: {r.stderr}")
        return _gvariant_string(r.stdout)

    def _eval_quiet(self, code):
        try:
            ok, value = self._eval_raw(code)
        except (RuntimeError, subprocess.TimeoutExpired):
            return None
        return json.loads(value) if ok and value else None

    def eval(self, code):
        """The value of a JavaScript expression in the Shell (through JSON)."""
        ok, value = self._eval_raw(code)
        if not ok:
            raise RuntimeError(f"the Shell could not evaluate {code!r}: {value}")
        return json.loads(value) if value else None

    def windows(self):
        """The Shell's windows: id, title, pid, minimized, app (the application the Shell
        matched the window to), x11 (whether it came through Xwayland), shown (drawn on the
        screen: a window hidden with a minimised one it belongs to is not), focused."""
        return self.eval("""(() => {
            const tracker = imports.gi.Shell.WindowTracker.get_default();
            const X11 = imports.gi.Meta.WindowClientType.X11;
            return global.get_window_actors().map(a => {
                const w = a.meta_window;
                const app = tracker.get_window_app(w);
                return {id: w.get_id(), title: w.get_title(), pid: w.get_pid(),
                        minimized: w.minimized, app: app ? app.get_id() : null,
                        x11: w.get_client_type() === X11, shown: a.visible,
                        focused: w.has_focus()};
            });
        })()""")

    def window(self, wid):
        found = [w for w in self.windows() if w["id"] == wid]
        if not found:
            raise AssertionError(f"no window {wid}; open: {self.window_names()}")
        return found[0]

    def _on_window(self, wid, call):
        self.eval(f"""global.get_window_actors().map(a => a.meta_window)
            .filter(w => w.get_id() === {int(wid)})
            .forEach(w => w.{call}(global.get_current_time()))""")

    def tray(self):
        """The message tray: [(source title, notification title, body)] in the tray's
        order. A notification that replaced another holds the place of the one it replaced."""
        return [tuple(n) for n in self.eval("""Main.messageTray.getSources()
            .flatMap(s => s.notifications.map(n => [s.title, n.title, n.bannerBodyText]))""")]

    def notices(self):
        """What the tray took in since the Shell started, in order, as tray() gives it."""
        return [tuple(n) for n in self.eval("globalThis.testNotices")]

    def resolve(self, *urls):
        """GIO's proxy resolver as a client of this session sees it: (its type name,
        [proxies of each URL])."""
        r = self.run(["/usr/bin/python3", "-c", RESOLVE, *urls], timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"the proxy lookup failed: {r.stderr}")
        answer = json.loads(r.stdout)
        return answer[0], answer[1:]

    # --- status indicators in the top bar ----------------------------------------------

    def set_extension(self, uuid, enabled):
        """Turns an installed Shell extension on or off while the Shell runs, as the user does
        with gnome-extensions."""
        self._user_check(["gnome-extensions", "enable" if enabled else "disable", uuid])

    def watcher_owned(self):
        return self._has_owner(WATCHER)

    def status_items(self):
        """The registered status notifier items, read over the bus (STATUS_ITEMS); None while
        no watcher owns its name."""
        r = self.run(["/usr/bin/python3", "-c", STATUS_ITEMS], timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"reading the status items failed: {r.stderr}")
        return json.loads(r.stdout)

    def panel_indicators(self, item_id=None):
        """The indicators in the top bar as the Shell shows them (PANEL_INDICATORS); given
        item_id, those of the status notifier items with that Id only."""
        return [i for i in self.eval(PANEL_INDICATORS) if item_id in (None, i["id"])]

    def click_panel_menu(self, item_id, label):
        """Opens the top bar's menu of the indicator with this Id with a click on its icon and
        clicks the entry with this label, as a user does."""
        button = (f"Object.values(Main.panel.statusArea).find(b => b && b._indicator && "
                  f"b._indicator.id === {json.dumps(item_id)})")
        self.click_actor(button, f"indicator {item_id} in the top bar")
        # A button whose item takes activation opens its menu after the double-click time.
        if not harness.wait_until(lambda: self.eval(f"{button}.menu.isOpen"), 5, 0.05):
            raise RuntimeError(f"the menu of {item_id} does not open")
        self.click_actor(f"{button}.menu._getMenuItems().find(i => i.label && "
                         f"i.label.text === {json.dumps(label)})",
                         f"entry {label!r} in the menu of {item_id}")
        # An entry that ends the program takes the indicator, and its menu, away with it.
        if not harness.wait_until(lambda: not self.eval(f"(() => {{ const b = {button}; "
                                                        f"return !!b && b.menu.isOpen; }})()"),
                                  5, 0.05):
            raise RuntimeError(f"the menu of {item_id} stays open after {label!r}")

    def screenshot_top_bar(self, path):
        """Saves a picture of the top bar, as the Shell draws it, to path (PNG)."""
        height = self.eval("Main.panel.height")
        width = self.eval("global.stage.width")
        # The Shell writes the file as the session's user; the logs directory is open to it.
        shot = os.path.join(self.logs, "top-bar.png")
        self._user_check(["gdbus", "call", "--session", "--dest", "org.gnome.Shell.Screenshot",
                          "--object-path", "/org/gnome/Shell/Screenshot", "--method",
                          "org.gnome.Shell.Screenshot.ScreenshotArea", "0", "0", str(width),
                          str(height), "false", shot])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.move(shot, path)
        return path

    # --- windows and input ------------------------------------------------------------

    def xdotool(self, *args, check=True):
        """Real input on Xwayland (it does not reach the compositor's own shortcuts)."""
        r = self.run(["xdotool", *[str(a) for a in args]], env=self.x11_env())
        if check and r.returncode != 0:
            raise RuntimeError(f"xdotool {args} failed: {r.stderr}")
        return r.stdout

    def find_windows(self, name_regex, visible=True):
        pattern = re.compile(name_regex)
        return [w["id"] for w in self.windows()
                if pattern.search(w["title"] or "") and not (visible and w["minimized"])]

    def window_name(self, wid):
        return self.window(wid)["title"]

    def window_names(self):
        return [w["title"] for w in self.windows()]

    def activate(self, wid):
        if wid is not None:
            self._on_window(wid, "activate")

    def click_dash_icon(self, app_id=APP_ID):
        """Clicks the application's icon in the overview's dash."""
        self.eval("Main.overview.show()")
        if not harness.wait_until(lambda: self.eval(
                "Main.overview.visible && !Main.overview.animationInProgress"), 10, 0.1):
            raise RuntimeError("the overview does not open")
        self.click_actor(f"""Main.overview.dash._box.get_children().map(c => c.child)
            .find(c => c && c.app && c.app.get_id() === '{app_id}.desktop')""",
                         f"icon of {app_id} in the dash")

    def click_actor(self, actor, what):
        """Clicks the middle of the Shell's actor that the JavaScript expression actor gives
        with a virtual pointer of the Shell's own: a real click, whose event time the Shell
        hands on as a user's does. what names the actor when there is none."""
        centre = self.eval(f"""(() => {{
            const actor = {actor};
            if (!actor)
                return null;
            const [x, y] = actor.get_transformed_position();
            const [w, h] = actor.get_transformed_size();
            return [Math.round(x + w / 2), Math.round(y + h / 2)];
        }})()""")
        if not centre:
            raise AssertionError(f"no {what}")
        pointer = """const Clutter = imports.gi.Clutter, GLib = imports.gi.GLib;
            globalThis.testPointer = globalThis.testPointer || Clutter.get_default_backend()
                .get_default_seat().create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
            """
        self.eval(f"""(() => {{ {pointer}
            testPointer.notify_absolute_motion(GLib.get_monotonic_time(), {centre[0]},
                                               {centre[1]});
            return true; }})()""")
        # The press picks what lies under the pointer, so the motion must have been taken in.
        if not harness.wait_until(lambda: self.eval(f"""(() => {{
                const [x, y] = global.get_pointer();
                return x === {centre[0]} && y === {centre[1]}; }})()"""), 5, 0.05):
            raise RuntimeError("the virtual pointer did not move")
        self.eval(f"""(() => {{ {pointer}
            for (const state of [Clutter.ButtonState.PRESSED, Clutter.ButtonState.RELEASED])
                testPointer.notify_button(GLib.get_monotonic_time(), Clutter.BUTTON_PRIMARY,
                                          state);
            return true; }})()""")

    def close_window(self, wid):
        """What the title bar's close button asks: the window manager's delete."""
        self._on_window(wid, "delete")

    def is_iconified(self, wid):
        return self.window(wid)["minimized"]

    def window_app(self, wid):
        return self.window(wid)["app"]

    def click_at(self, node, button=1):
        if self.mode == "x11":
            return super().click_at(node, button)
        if button != 1:
            raise AssertionError("a native Wayland client takes no other button here")
        # The node's own action: no pointer reaches a Wayland client from outside.
        self.accessible({"op": "action", "pids": [node["pid"]],
                         "match": self._match(node["role"], node["name"], ("showing",)),
                         "timeout": 5})

    def fill(self, wid, role, name, value):
        """Puts text into the entry: typed with the real keyboard on Xwayland, set through
        the accessibility bus on Wayland."""
        if self.mode == "x11":
            self.press(wid, role, name)
            self.xdotool("key", "--clearmodifiers", "ctrl+a", "BackSpace")
            self.xdotool("type", "--delay", "30", "--", value)
        else:
            self.activate(wid)
            request = {"op": "set_text", "match": self._match(role, name, ("showing",)),
                       "value": value, "timeout": 15}
            self.accessible(request)

    def entry_text(self, role, name):
        found = self.find_controls(role, name, timeout=5)
        return found[0]["text"] if len(found) == 1 else None


class ShellCase(unittest.TestCase):
    """Test cases that share one ShellSession (self.s) for the whole class; MODE names the
    program's display. LOGIN makes it a whole login (ShellSession's login), and the class
    method before_login(session), when a class has one, runs before it. EXTENSIONS are on from
    the Shell's start."""

    MODE = "x11"
    LOGIN = False
    EXTENSIONS = ()

    @classmethod
    def setUpClass(cls):
        hook = getattr(cls, "before_login", None)
        cls.s = ShellSession(cls.MODE, login=cls.LOGIN, before_login=hook,
                             extensions=cls.EXTENSIONS).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.s.__exit__(None, None, None)


# The program's two ways onto this desktop: through Xwayland and as a native Wayland client.
MODES = ("x11", "wayland")
URLS = ("http://example.test/", "https://example.test/")
PROXIED = [["http://127.0.0.1:1080"]] * len(URLS)
DIRECT = [["direct://"]] * len(URLS)


def reset(s, mode):
    """A clean start for the next case: no state files, no core, the desktop's proxy keys
    back at their defaults, the program started on this display from now on."""
    u.reset(s)
    s.run(["gsettings", "reset-recursively", "org.gnome.system.proxy"])
    s.mode = mode


def proxy_mode(s):
    return s.gsettings_get("org.gnome.system.proxy", "mode")


def status_shows(s, p, key, timeout):
    """Waits until the main window's status line reads the catalogue text of key."""
    want = u.text(key)
    return harness.wait_until(lambda: want in harness.accessible_labels(s, pid=p.pid),
                              timeout, 0.5)


def connect(case, s, p, main):
    """Presses connect once the account lookup has written the configuration, checks the
    desktop while the success box is up, and acknowledges it."""
    u.wait_config(s)
    case.assertTrue(status_shows(s, p, "status_not_connected", 15))
    s.press(main, *u.MAIN_CONNECT)
    u.wait_box(s, "Information")
    case.assertEqual(proxy_mode(s), "'manual'")
    case.assertEqual(u.cores(s), 1)
    u.acknowledge(s, "Information")
    case.assertTrue(status_shows(s, p, "status_working", 15))
