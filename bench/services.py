"""The optional desktop services a benchmark row puts on its session's bus, each run as the
session's user (the bus takes no one else): a real gnome-keyring-daemon with its login keyring
unlocked, as a desktop login leaves it, and the stand-in StatusNotifierWatcher
(tests/support/fake_watcher.py), which records what registers with it."""

import contextlib
import json
import os
import subprocess

from bench_env import SOURCE

import harness

SECRETS = "org.freedesktop.secrets"
WATCHER = "org.kde.StatusNotifierWatcher"
# A throwaway keyring of the benchmark's session only.
PASSWORD = b"throwaway-bench-password"
FAKE_WATCHER = os.path.join(SOURCE, "tests", "support", "fake_watcher.py")


def as_user(s, argv, stdin=None, timeout=30):
    """Runs argv as the session's user on its bus; (status, standard output)."""
    p = s._spawn_as_user(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    out, _ = p.communicate(stdin, timeout=timeout)
    return p.returncode, out.decode()


def owned(s, name):
    _, out = as_user(s, ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                         f"string:{name}"])
    return "boolean true" in out


def require_none(s):
    """Raises when a Secret Service or a watcher is on the bus: rows measured as on a desktop
    without them would then measure something else."""
    present = [name for name in (SECRETS, WATCHER) if owned(s, name)]
    if present:
        raise RuntimeError(f"the session's bus has {', '.join(present)}")


@contextlib.contextmanager
def service(s, name, argv, stdin=None, env=None):
    """argv as the session's user until the block ends; it must own name within 20 s."""
    log_path = os.path.join(s.logs, f"{name}.err")
    with open(log_path, "wb") as log:
        p = s._spawn_as_user(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=log)
    try:
        p.stdin.write(stdin or b"")
        p.stdin.close()
        if not harness.wait_until(lambda: p.poll() is not None or owned(s, name), 20, 0.1) \
                or p.poll() is not None:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                raise RuntimeError(f"{argv[0]} did not take {name} (status {p.poll()}): "
                                   f"{f.read()[-800:]}")
        yield
    finally:
        p.kill()
        p.wait(10)
        harness.wait_until(lambda: not owned(s, name), 10, 0.1)


@contextlib.contextmanager
def keyring(s, code):
    """gnome-keyring-daemon unlocked, holding code under the access code's attribute."""
    runtime = os.path.join(s._tmp, "run")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    s._chown(runtime)
    argv = ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"]
    with service(s, SECRETS, argv, stdin=PASSWORD, env={"XDG_RUNTIME_DIR": runtime}):
        status, _ = as_user(s, ["secret-tool", "store", "--label=bench access code", "verarovuv",
                                "access-code"], stdin=code.encode())
        if status != 0:
            raise RuntimeError(f"secret-tool could not store the code ({status})")
        yield


@contextlib.contextmanager
def watcher(s):
    """The stand-in watcher; yields a function that tells whether a process registered an
    item that is still registered."""
    record = os.path.join(s.logs, "watcher.jsonl")
    with service(s, WATCHER, ["/usr/bin/python3", FAKE_WATCHER, record]):
        def registered(pid):
            live = {}
            with open(record, encoding="utf-8") as f:
                for line in f:
                    event = json.loads(line)
                    if event["event"] == "registered":
                        live[event["item"]] = event["pid"]
                    else:
                        live.pop(event["item"], None)
            return pid in live.values()
        yield registered
