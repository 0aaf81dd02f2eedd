// A session of a test's own for the keyring's tests: home, runtime directory, a message bus,
// and on request gnome-keyring-daemon with its login keyring unlocked, or a stand-in that never
// answers. GLib's shared session connection, which libsecret uses, stays on the first bus a
// process meets: one bus per test process.
#pragma once

#include <glib.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/paths.h"
#include "desktop/keyring.h"
#include "tests/support/support.h"

namespace keyring_support {

using namespace std::chrono_literals;
using test_support::Child;
using test_support::file_exists;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

inline std::string first_line(const std::string& path) {
  const std::string all = file_exists(path) ? read_file(path) : "";
  const auto end = all.find('\n');
  return end == std::string::npos ? "" : all.substr(0, end);
}

// A session of the test's own: home, runtime directory and a message bus whose one service
// directory is the test's own, so nothing installed on the machine is started behind the
// test (the Secret Service included). The keyring daemon comes only when asked for.
// The state directory of one start, in a home of its own on the session's bus.
struct StateHome {
  TempDir home;
  StateHome() {
    base::set_paths(home.path);
    std::filesystem::create_directories(base::CONFIG_DIR);
  }
};

struct Session {
  TempDir dir;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  std::unique_ptr<Child> bus, service;
  std::string address;

  Session() {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "run");
    std::filesystem::create_directories(dir / "services");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    write_file(dir / "bus.conf", "<busconfig><type>session</type><listen>unix:dir=" + dir.path +
                                     "</listen><auth>EXTERNAL</auth><servicedir>" +
                                     dir / "services" +
                                     "</servicedir><policy context=\"default\">"
                                     "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                     "</busconfig>\n");
    bus = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + dir / "bus.conf", "--nofork",
                                 "--print-address=1"},
        std::vector<std::string>{}, dir / "address", dir / "bus.err");
    if (!test_support::wait_until([&] { return !first_line(dir / "address").empty(); }, 15s))
      throw std::runtime_error("dbus-daemon gave no address: " + read_file(dir / "bus.err"));
    address = first_line(dir / "address");
    set("DBUS_SESSION_BUS_ADDRESS", address);
    set("HOME", dir / "home");
    set("XDG_RUNTIME_DIR", dir / "run");
    set("XDG_DATA_HOME", dir / "home/.local/share");
  }

  ~Session() {
    while (!env.empty()) env.pop_back();  // the newest first, so each restores what it found
  }

  void set(const std::string& name, const std::string& value) {
    env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
  }

  bool secrets_owned() const {
    const std::string reply = test_support::run_capture(
        {"dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
         "string:org.freedesktop.secrets"});
    return reply.find("boolean true") != std::string::npos;
  }

  // The desktop's keyring as a login leaves it: the login keyring made and unlocked, or, with
  // unlock false, as an automatic login leaves it: loaded locked from what an earlier
  // unlocked start left on disk.
  void start_keyring(bool unlock = true) {
    write_file(dir / "password", "throwaway-test-password", 0600);
    service = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 std::string("exec gnome-keyring-daemon --foreground ") +
                                     (unlock ? "--unlock " : "") + "--components=secrets < \"$0\"",
                                 dir / "password"},
        std::vector<std::string>{}, dir / "keyring.out", dir / "keyring.err");
    if (!test_support::wait_until([&] { return secrets_owned() || !service->running(); }, 20s) ||
        !service->running())
      throw std::runtime_error("gnome-keyring-daemon did not start: " +
                               read_file(dir / "keyring.err"));
  }

  void start_silent_service() {
    service = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3",
                                 test_support::source_dir() + "/tests/support/silent_secrets.py"},
        std::vector<std::string>{}, dir / "silent.out", dir / "silent.err");
    if (!test_support::wait_until(
            [&] { return first_line(dir / "silent.out") == "ready" || !service->running(); },
            15s) ||
        !service->running())
      throw std::runtime_error("the silent stand-in did not start: " +
                               read_file(dir / "silent.err"));
  }

  // Lets the bus start a Secret Service on demand: one that leaves the file "activated" and
  // then never answers. The path of that file is returned.
  std::string make_activatable() {
    const std::string marker = dir / "activated";
    write_file(dir / "activate.sh",
               "#!/bin/sh\ntouch '" + marker + "'\nexec /usr/bin/python3 '" +
                   test_support::source_dir() + "/tests/support/silent_secrets.py'\n",
               0700);
    write_file(dir / "services/org.freedesktop.secrets.service",
               "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" + dir / "activate.sh" + "\n");
    int status = -1;
    const std::string out = test_support::run_capture(
        {"dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.ReloadConfig"},
        &status);
    if (status != 0) throw std::runtime_error("the bus did not reload: " + out);
    return marker;
  }

  // What the program's main loop does between two keyring calls: the bus's news (a service
  // that left, say) reaches the proxies that wait for it.
  static void take_bus_news() {
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  }

  void stop_service() {
    service.reset();
    if (!test_support::wait_until([&] { return !secrets_owned(); }, 10s))
      throw std::runtime_error("the Secret Service's name stays owned");
  }

  void lock_keyring() {
    int status = -1;
    const std::string out = test_support::run_capture(
        {"gdbus", "call", "--address", address, "--dest", "org.freedesktop.secrets",
         "--object-path", "/org/freedesktop/secrets", "--method",
         "org.freedesktop.Secret.Service.Lock",
         "[objectpath '/org/freedesktop/secrets/collection/login']"},
        &status);
    ASSERT_EQ(status, 0) << out;
  }

  // What secret-tool, another client of the keyring, finds under the schema's attribute.
  std::optional<std::string> lookup() {
    int status = -1;
    const std::string out = test_support::run_capture(
        {"secret-tool", "lookup", desktop::KEYRING_ATTRIBUTE, desktop::KEYRING_ATTRIBUTE_VALUE},
        &status);
    if (status != 0) return std::nullopt;
    return out;
  }

  // Every entry under the attribute removed, as README tells users to.
  void clear() {
    test_support::run_capture(
        {"secret-tool", "clear", desktop::KEYRING_ATTRIBUTE, desktop::KEYRING_ATTRIBUTE_VALUE});
  }

  // secret-tool's listing of every entry under the attribute (one "[/...]" line each).
  std::string search() {
    return test_support::run_capture({"secret-tool", "search", "--all", desktop::KEYRING_ATTRIBUTE,
                                      desktop::KEYRING_ATTRIBUTE_VALUE});
  }
};

inline std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace keyring_support
