// Start-up recovery of a dead desktop proxy against the real gsettings tool (keyfile backend
// in a throwaway config home) and real sockets on 127.0.0.1: what counts as a listener, and
// what the recovery changes and prints in each case.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "desktop/proxy.h"
#include "desktop/recovery.h"
#include "tests/support/support.h"

namespace {

using test_support::gsettings_get;
using test_support::gsettings_set;
using test_support::ScopedEnv;
using test_support::TempDir;

// A socket bound to 127.0.0.1:port, listening with the given backlog.
struct Listener {
  int fd = -1;
  explicit Listener(int port, int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0)
      throw std::runtime_error("cannot listen on port " + std::to_string(port));
  }
  ~Listener() { ::close(fd); }
};

// Opens a connection without waiting for it to complete; closed with the object.
struct PendingConnection {
  int fd = -1;
  explicit PendingConnection(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~PendingConnection() { ::close(fd); }
};

TEST(ProbeOfThePort, ListenerHoldsItAndAClosedPortDoesNot) {
  const int port = test_support::unused_port();
  EXPECT_FALSE(desktop::accepts_connection(port, 1000));
  {
    Listener listener(port);
    EXPECT_TRUE(desktop::accepts_connection(port, 1000));
  }
  EXPECT_FALSE(desktop::accepts_connection(port, 1000));
}

TEST(ProbeOfThePort, ListenerWithAFullBacklogStillHoldsIt) {
  const int port = test_support::unused_port();
  Listener listener(port, 0);
  std::vector<std::unique_ptr<PendingConnection>> filling;
  for (int i = 0; i < 4; ++i) filling.push_back(std::make_unique<PendingConnection>(port));
  EXPECT_TRUE(desktop::accepts_connection(port, 200));
}

// Each test gets its own settings store, so no earlier value leaks in.
struct Recovery : ::testing::Test {
  TempDir config_home;
  ScopedEnv backend{"GSETTINGS_BACKEND", "keyfile"};
  ScopedEnv xdg{"XDG_CONFIG_HOME", config_home.path.c_str()};

  void SetUp() override {
    ASSERT_FALSE(test_support::port_open(1080)) << "something else holds port 1080";
  }

  // Runs the recovery; its console output in out.
  static bool recover(std::string& out) {
    testing::internal::CaptureStdout();
    const bool switched = desktop::recover_dead_proxy();
    out = testing::internal::GetCapturedStdout();
    return switched;
  }
};

TEST_F(Recovery, OurProxyWithNothingListeningIsSwitchedOffWithOneLine) {
  desktop::set_linux_proxy(true);
  std::string out;
  EXPECT_TRUE(recover(out));
  EXPECT_EQ(out, std::string(desktop::RECOVERED_LINE) + "\n");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
  // Switched off as disconnect does: hosts and ports stay.
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "port"), "1080");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.socks", "port"), "10809");
  // Once off, a second start has nothing to do.
  EXPECT_FALSE(recover(out));
  EXPECT_EQ(out, "");
}

TEST_F(Recovery, AListenerOn1080KeepsOurProxy) {
  desktop::set_linux_proxy(true);
  Listener listener(1080);
  std::string out;
  EXPECT_FALSE(recover(out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");
}

TEST_F(Recovery, SettingsThatDifferInOneValueAreLeftAlone) {
  const std::vector<std::vector<std::string>> changes = {
      {"org.gnome.system.proxy", "mode", "auto"},
      {"org.gnome.system.proxy.http", "port", "3128"},
      {"org.gnome.system.proxy.https", "host", "proxy.invalid"},
      {"org.gnome.system.proxy.socks", "port", "1080"},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change[0] + " " + change[1] + " " + change[2]);
    desktop::set_linux_proxy(true);
    gsettings_set(change[0], change[1], change[2]);
    std::string out;
    EXPECT_FALSE(recover(out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(gsettings_get(change[0], change[1]),
              change[1] == "port" ? change[2] : "'" + change[2] + "'");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"),
              change[1] == "mode" ? "'auto'" : "'manual'");
  }
}

TEST_F(Recovery, UnreadableSettingsAreSkippedSilently) {
  desktop::set_linux_proxy(true);
  TempDir tools;
  // A tool that is not there, and one that fails (as with no schema installed).
  test_support::write_file(tools / "gsettings", "#!/bin/sh\necho 'No such schema' >&2\nexit 1\n",
                           0755);
  TempDir empty;
  for (const std::string& path : {empty.path, tools.path}) {
    SCOPED_TRACE(path == empty.path ? "no tool" : "failing tool");
    std::string out;
    {
      ScopedEnv p("PATH", path.c_str());
      testing::internal::CaptureStderr();
      EXPECT_FALSE(recover(out));
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_EQ(out, "");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");
  }
}

TEST_F(Recovery, ASwitchOffThatFailsIsNotReportedAsDone) {
  desktop::set_linux_proxy(true);
  TempDir tools;
  // Reads pass through; every write is refused, as by a read-only settings backend.
  test_support::write_file(tools / "gsettings",
                           "#!/bin/sh\n[ \"$1\" = set ] && { echo refused >&2; exit 1; }\nexec "
                           "/usr/bin/gsettings \"$@\"\n",
                           0755);
  ScopedEnv p("PATH", (tools.path + ":/usr/bin:/bin").c_str());
  std::string out;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(recover(out));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find(desktop::RECOVERED_LINE), std::string::npos) << out;
  EXPECT_NE(out.find("failed"), std::string::npos) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "not exactly one line: " << out;
}

// The start only marks the check due and starts it once its first window is drawn; a switch
// of the proxy that comes first must not slip past it: the wait starts the check and returns
// only when it is done. (The check's course is once per process: one test.)
TEST_F(Recovery, AWaitBeforeTheStartRunsTheDueCheckToItsEnd) {
  desktop::set_linux_proxy(true);
  desktop::wait_for_recovery();  // nothing due yet: returns at once and changes nothing
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");

  desktop::expect_recovery();
  testing::internal::CaptureStdout();
  desktop::wait_for_recovery();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, std::string(desktop::RECOVERED_LINE) + "\n");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'none'");

  // Started once: neither a later start nor a later wait runs it again.
  desktop::set_linux_proxy(true);
  desktop::start_recovery();
  desktop::wait_for_recovery();
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");
}

}  // namespace
