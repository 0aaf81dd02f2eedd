// The watchdog repairs a dead core without the account server: the real cycle (real probes,
// the real refresh and the stand-in core) brings traffic through 1080 back from the
// configuration already on disk, and starts nothing while disconnected.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "base/paths.h"
#include "core/xray.h"
#include "service/watchdog.h"
#include "tests/integration/connection_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/support.h"

namespace {

using test_support::FakeService;

constexpr int ACCOUNT_PORT = 18443;  // the test build's account server: left down here
constexpr int PROBE_PORT = 18080;    // the test build's probe address
constexpr int DIRECT_PORT = 18444;   // the test build's direct probe address
const std::string CODE = "repair-code-1";

class WatchdogRepair : public connection_test::ConnectionFixture {
 protected:
  void SetUp() override {
    ConnectionFixture::SetUp();
    ASSERT_FALSE(test_support::port_open(ACCOUNT_PORT)) << "an account server is up";
    probe_target = std::make_unique<FakeService>(PROBE_PORT);
    direct_target = std::make_unique<FakeService>(DIRECT_PORT, "server");
    on_disk = test_support::read_file(base::CONFIG_FILE);
  }
  void TearDown() override {
    probe_target.reset();
    direct_target.reset();
    ConnectionFixture::TearDown();
  }

  // Kills every live core of this process outright, as a crash would.
  static void kill_cores() {
    for (const auto& p : core_test::live_cores()) ::kill(p.pid, SIGKILL);
    ASSERT_TRUE(test_support::wait_until([] { return !test_support::port_open(1080); },
                                         std::chrono::seconds(10)));
  }

  std::unique_ptr<FakeService> probe_target, direct_target;
  std::string on_disk;
};

TEST_F(WatchdogRepair, DeadCoreRunsAgainWithinTwoCyclesWhileTheAccountServerIsDown) {
  connection::connect();
  ASSERT_TRUE(connection::connected());
  ASSERT_TRUE(service::probe());
  kill_cores();
  ASSERT_FALSE(service::probe());
  EXPECT_FALSE(core::core_running());

  const service::WatchdogIo io = connection::watchdog_io(CODE);
  testing::internal::CaptureStdout();
  int fail_count = 0;
  bool repaired = false;
  for (int cycle = 0; cycle < 2 && !repaired; ++cycle) {
    fail_count = service::watchdog_cycle(fail_count, io);
    repaired = service::probe();
  }
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(repaired) << "no traffic through 1080 after two cycles";
  EXPECT_TRUE(core::core_running());
  EXPECT_EQ(fail_count, 0);
  EXPECT_EQ(out, "Watchdog: Refreshing config...\n");
  // The core runs on the configuration that was on disk; nothing new was written.
  EXPECT_EQ(test_support::read_file(base::CONFIG_FILE), on_disk);
  EXPECT_TRUE(recorded_boxes().empty());
}

struct RefreshCase {
  const char* name;
  int proxy_state;
  bool core_alive;  // before the refresh
  bool core_after;  // a core of ours runs after it
};
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class RefreshWithoutAccountServer : public WatchdogRepair,
                                    public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshWithoutAccountServer, StartsTheCoreOnlyWhenConnectedAndNoneRuns) {
  const RefreshCase& c = GetParam();
  if (c.proxy_state == 1) {
    connection::connect();
    ASSERT_TRUE(connection::connected());
    if (!c.core_alive) kill_cores();
  }
  const auto pid_before = core_test::live_cores();

  testing::internal::CaptureStdout();
  connection::refresh(CODE);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Watchdog: Refreshing config...\n");

  EXPECT_EQ(core::core_running(), c.core_after);
  EXPECT_EQ(core_test::live_cores().size(), c.core_after ? 1u : 0u);
  if (c.core_alive) {
    // A running core is left alone, not restarted.
    ASSERT_EQ(pid_before.size(), 1u);
    ASSERT_EQ(core_test::live_cores().size(), 1u);
    EXPECT_EQ(core_test::live_cores()[0].pid, pid_before[0].pid);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefreshWithoutAccountServer,
                         ::testing::Values(RefreshCase{"ConnectedNoCore", 1, false, true},
                                           RefreshCase{"ConnectedCoreRunning", 1, true, true},
                                           RefreshCase{"DisconnectedNoCore", 0, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
