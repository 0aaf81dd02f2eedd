"""The status indicator in the top bar of a real GNOME Shell session, shown by the AppIndicator
extension Ubuntu ships, for the program on Xwayland and as a native Wayland client.

Read twice, over the bus (the item's properties and its dbusmenu layout) and from the Shell
(the icon file it loaded, the label and the menu it built): the indicator comes with the main
window of a start at login, its icon and label follow the status line through connect,
disconnect and a connection break, and its menu's entries, clicked in the Shell's own menu,
do what the window's buttons do, with the proxy read back from dconf. A watcher that comes
after the program, goes and comes back changes nothing else; without one the program loads
none of the indicator's libraries. The menu speaks both languages, and the program run from
the build tree points the top bar at the icons beside it. The top bar is saved as a picture in
each state (gnome_shell.output_dir)."""

import contextlib
import os
import time
import unittest

import gnome_shell as g
import harness
import ui_support as u

ITEM_ID = g.APP_ID
TITLE = "Tarnel VPN"
ICON = {"not_connected": f"{g.APP_ID}-disconnected-symbolic",
        "working": f"{g.APP_ID}-connected-symbolic",
        "repairing": f"{g.APP_ID}-lost-symbolic",
        "no_network": f"{g.APP_ID}-lost-symbolic"}
# The two entries whose texts are the indicator's own, not the window's.
SHOW_QUIT = {"en": ("Show window", "Quit"), "zh": ("显示窗口", "退出")}
LIBRARIES = ("libayatana-appindicator3", "libdbusmenu-glib", "libdbusmenu-gtk3")
PROBE_PORT = 18080   # the test build's probe address (plain HTTP, through the core)
DIRECT_PORT = 18444  # the test build's direct probe address (HTTPS, verified)
# A break is two failed probes in a row while connected, two watchdog cycles
# (harness.watchdog_cycle() each); the bounds leave room for a loaded machine.
BREAK_BOUND = 90
REPAIR_BOUND = 60
SHOTS = g.output_dir("test_gnome_indicator")


def libraries_loaded(pid):
    """Which of the indicator's libraries the process has mapped."""
    with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as f:
        maps = f.read()
    return [lib for lib in LIBRARIES if f"/{lib}.so" in maps]


def buttons_sensitive(s, table="en"):
    """Whether the main window's Connect and Disconnect buttons take a click, minimised
    window or not (the one program of the session that runs)."""
    found = []
    for role, name in (u.controls(table)["main_connect"], u.controls(table)["main_disconnect"]):
        nodes = s.find_controls(role, name, states=(), timeout=5)
        if len(nodes) != 1:
            raise AssertionError(f"{len(nodes)} {role} {name!r} in the main window")
        found.append("sensitive" in nodes[0]["states"])
    return tuple(found)


def expected_menu(state, connect, disconnect, table="en"):
    """The menu as (label, enabled) in order, separators as ("-", None)."""
    show, quit_ = SHOW_QUIT[table]
    return [(u.text(f"status_{state}", table), False), ("-", None),
            (u.text("open_vpn", table), connect), (u.text("close_vpn", table), disconnect),
            ("-", None), (show, True), (quit_, True)]


def seen(s):
    """The program's indicator as the bus and the Shell show it: one of each is expected."""
    items = [i for i in s.status_items() or [] if i.get("Id") == ITEM_ID]
    shown = s.panel_indicators(ITEM_ID)
    view = {"items": len(items), "in the top bar": len(shown)}
    if len(items) == 1:
        item = items[0]
        view["bus"] = {
            "Title": item.get("Title"), "IconName": item.get("IconName"),
            "label": item.get("XAyatanaLabel"),
            "menu": [("-", None) if e["type"] == "separator" else (e["label"], e["enabled"])
                     for e in item["menu"] or [] if e["visible"]]}
    if len(shown) == 1:
        shell = shown[0]
        view["shell"] = {
            "Title": shell["title"], "IconName": shell["icon_name"],
            "icon file": os.path.basename(shell["icon_file"] or "") or None,
            "label": shell["label"], "shown": shell["shown"],
            "menu": [("-", None) if e["separator"] else (e["label"], e["sensitive"])
                     for e in shell["menu"] if e["visible"]]}
    return view


class Indicator(g.ShellCase):
    EXTENSIONS = (g.APPINDICATOR,)

    def expected(self, state, table="en"):
        """The indicator of the program in this state, its menu's Connect and Disconnect as
        the window's buttons are at this moment."""
        menu = expected_menu(state, *buttons_sensitive(self.s, table), table)
        side = {"Title": TITLE, "IconName": ICON[state], "label": u.text(f"status_{state}", table),
                "menu": menu}
        return {"items": 1, "in the top bar": 1, "bus": side,
                "shell": dict(side, **{"icon file": ICON[state] + ".svg", "shown": True})}

    def assert_shows(self, state, timeout=15, table="en"):
        """Waits until the bus and the Shell both show the indicator in this state."""
        harness.wait_until(lambda: seen(self.s) == self.expected(state, table), timeout, 0.3)
        self.assertEqual(seen(self.s), self.expected(state, table))

    def assert_gone(self, timeout=10):
        harness.wait_until(lambda: not self.s.panel_indicators(ITEM_ID), timeout, 0.2)
        self.assertEqual(self.s.panel_indicators(ITEM_ID), [])

    def click(self, label):
        """Clicks the entry with this label in the Shell's own menu of the indicator."""
        self.s.click_panel_menu(ITEM_ID, label)

    def shoot(self, name):
        self.s.screenshot_top_bar(os.path.join(SHOTS, f"{name}.png"))

    def test_start_at_login_and_the_road_through_the_menu(self):
        # No probe answers until the probe service starts, so the watchdog finds the
        # connection broken at its second cycle: with the plain network up it repairs it,
        # without there is no network; either shows the lost icon until the probe answers.
        for mode, break_state in (("x11", "repairing"), ("wayland", "no_network")):
            with self.subTest(mode=mode), contextlib.ExitStack() as stack:
                g.reset(self.s, mode)
                stack.callback(u.kill_cores, self.s)
                stack.enter_context(u.FakeAccountServer())
                if break_state == "repairing":
                    stack.enter_context(u.FakeService(
                        DIRECT_PORT, {"/": {"status": 200, "body": "reachable"}}, tls=True))
                u.logged_in(self.s)
                p = self.s.start(args=["1"])
                stack.callback(u.end, p)
                main = self.s.wait_window(u.main_title(), visible=False)
                self.assertTrue(self.s.is_iconified(main), self.s.windows())

                # It connects by itself and says so; the indicator came with the window.
                u.wait_box(self.s, "Information", timeout=30)
                self.assert_shows("working")
                u.acknowledge(self.s, "Information")
                self.assertEqual(g.proxy_mode(self.s), "'manual'")
                self.shoot(f"{mode}-connected")

                # Back and in front; on Wayland as a window mapped again, under a new id.
                self.click(SHOW_QUIT["en"][0])
                self.assertTrue(harness.wait_until(lambda: [
                    w for w in self.s.windows() if w["title"] == u.text("app_title")
                    and w["focused"] and w["shown"] and not w["minimized"]], 10),
                    self.s.windows())

                self.assert_shows(break_state, BREAK_BOUND)
                self.shoot(f"{mode}-lost")
                stack.enter_context(u.FakeService(PROBE_PORT, {"/generate_204": {"status": 204}}))
                self.assert_shows("working", REPAIR_BOUND)

                self.click(u.text("close_vpn"))
                u.acknowledge(self.s, "Information")
                self.assert_shows("not_connected")
                self.assertEqual(g.proxy_mode(self.s), "'none'")
                self.assertTrue(harness.wait_until(lambda: u.cores(self.s) == 0, 10))
                self.shoot(f"{mode}-not-connected")

                self.click(u.text("open_vpn"))
                u.acknowledge(self.s, "Information")
                self.assert_shows("working")
                self.assertEqual(g.proxy_mode(self.s), "'manual'")
                self.assertEqual(u.cores(self.s), 1)

                # Quit is the window's close: disconnected, the proxy off, the program ended.
                self.click(SHOW_QUIT["en"][1])
                self.assertEqual(p.wait(15), 0)
                self.assertEqual(g.proxy_mode(self.s), "'none'")
                self.assertEqual(u.cores(self.s), 0)
                self.assert_gone()

    def test_watcher_after_the_start_gone_and_back(self):
        s = self.s
        g.reset(s, "x11")
        with contextlib.ExitStack() as stack:
            stack.callback(u.kill_cores, s)
            stack.callback(s.set_extension, g.APPINDICATOR, True)
            stack.enter_context(u.FakeAccountServer())
            # The probe answers, so the connection works however many watchdog cycles pass.
            stack.enter_context(u.FakeService(PROBE_PORT, {"/generate_204": {"status": 204}}))
            s.set_extension(g.APPINDICATOR, False)
            self.assertTrue(harness.wait_until(lambda: not s.watcher_owned(), 10, 0.1))
            u.logged_in(s)
            started = time.monotonic()
            p = s.start(args=["1"])
            stack.callback(u.end, p)
            main = s.wait_window(u.main_title(), visible=False)
            u.acknowledge(s, "Information", timeout=30)

            # No watcher, five seconds in: no item anywhere and none of its libraries.
            time.sleep(max(0.0, started + 5 - time.monotonic()))
            self.assertIsNone(s.status_items())
            self.assertEqual(s.panel_indicators(), [])
            self.assertEqual(libraries_loaded(p.pid), [])

            s.set_extension(g.APPINDICATOR, True)
            self.assert_shows("working")
            self.assertEqual(libraries_loaded(p.pid), list(LIBRARIES))

            # Gone: the program and the connection stay as they were.
            before = (s.is_iconified(main), g.proxy_mode(s), u.cores(s))
            s.set_extension(g.APPINDICATOR, False)
            self.assertTrue(harness.wait_until(lambda: not s.watcher_owned(), 10, 0.1))
            self.assert_gone()
            u.settle(2.0)
            self.assertTrue(p.running(), p.stderr_text())
            self.assertEqual((s.is_iconified(main), g.proxy_mode(s), u.cores(s)), before)
            self.assertEqual(s.find_controls("alert"), [])

            # Back: the same indicator once, and no tray icon of the program's besides.
            s.set_extension(g.APPINDICATOR, True)
            self.assert_shows("working")
            u.settle(1.0)
            self.assertEqual([i for i in s.panel_indicators() if i["legacy"]
                              and i["pid"] == p.pid], [])
            self.assertEqual(seen(s)["in the top bar"], 1)

            self.click(SHOW_QUIT["en"][1])
            self.assertEqual(p.wait(15), 0)
            self.assertEqual(g.proxy_mode(s), "'none'")

    def test_chinese_menu_of_the_build_tree(self):
        # The other cases run the installed program, whose icons are in the desktop's theme;
        # this one the build's, whose icons lie beside it.
        g.reset(self.s, "wayland")
        icons = os.path.join(os.path.realpath(harness.bin_dir()), "icons")
        with contextlib.ExitStack() as stack:
            stack.enter_context(u.FakeAccountServer())
            u.logged_in(self.s)
            p = self.s.start(env={"LANG": "zh_CN.UTF-8"},
                             program=os.path.join(harness.bin_dir(), "verarovuv"))
            stack.callback(u.end, p)
            self.s.wait_window(u.main_title("zh"))
            u.wait_config(self.s)
            self.assert_shows("not_connected", table="zh")
            # The Shell looks in its own theme first, where this session has the installed
            # icons too: the path the item names must hold the icon by itself.
            [item] = [i for i in self.s.status_items() if i["Id"] == ITEM_ID]
            self.assertEqual(item["IconThemePath"], icons)
            self.assertTrue(os.path.isfile(os.path.join(
                icons, "hicolor", "symbolic", "apps", item["IconName"] + ".svg")))
            self.click(SHOW_QUIT["zh"][1])
            self.assertEqual(p.wait(15), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
