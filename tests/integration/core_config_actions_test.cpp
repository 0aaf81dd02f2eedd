// What a successful configuration write sets off: a core restart while connected, and
// the pending autostart connect, run exactly once however many writers overlap. Connect
// is a recording action here; the core is the real stand-in.

#include <atomic>
#include <thread>

#include "tests/integration/core_support.h"

namespace {

using namespace core_test;

using ConfigActions = CoreFixture;

std::string write_config(const std::string& link) {
  testing::internal::CaptureStdout();
  core::parse_and_write_config(link);
  return testing::internal::GetCapturedStdout();
}

TEST_F(ConfigActions, DisconnectedWriteOnlyWritesTheFile) {
  std::atomic<int> connects{0};
  core::set_connect_action([&] { ++connects; });
  std::filesystem::remove(base::CONFIG_FILE);
  EXPECT_EQ(write_config(GOOD_LINK), "");
  EXPECT_TRUE(test_support::file_exists(base::CONFIG_FILE));
  EXPECT_EQ(connects, 0);
  // No start ran: nothing was provisioned and no core runs.
  EXPECT_FALSE(test_support::file_exists(base::XRAY_BIN));
  EXPECT_TRUE(core_children().empty());
}

TEST_F(ConfigActions, ConnectedWriteRestartsTheCoreOnTheNewFile) {
  std::atomic<int> connects{0};
  core::set_connect_action([&] { ++connects; });
  ASSERT_TRUE(core::manage_xray("start"));
  const auto before = live_cores();
  ASSERT_EQ(before.size(), 1u);
  core::proxy_state = 1;
  EXPECT_EQ(write_config(GOOD_LINK), "");
  const auto after = live_cores();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].pid, before[0].pid);
  EXPECT_TRUE(listeners_answer());
  EXPECT_EQ(connects, 0);
  EXPECT_EQ(core::proxy_state, 1);
}

TEST_F(ConfigActions, ConnectedRestartFailureSkipsTheConnectAndKeepsTheFlag) {
  std::atomic<int> connects{0};
  core::set_connect_action([&] { ++connects; });
  core::proxy_state = 1;
  core::pending_autostart = true;
  std::string out;
  {
    test_support::TempDir empty;  // no pkill to be found
    test_support::ScopedEnv path("PATH", empty.path.c_str());
    out = write_config(GOOD_LINK);
  }
  EXPECT_EQ(out.rfind("Config Error: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(connects, 0);
  EXPECT_TRUE(core::pending_autostart);
  // The next successful write runs the pending connect.
  EXPECT_EQ(write_config(GOOD_LINK), "");
  EXPECT_EQ(connects, 1);
  EXPECT_FALSE(core::pending_autostart);
}

TEST_F(ConfigActions, FailureInsideConnectIsReportedAndLeavesTheFlagCleared) {
  core::set_connect_action([] { throw std::runtime_error("the desktop said no"); });
  core::pending_autostart = true;
  EXPECT_EQ(write_config(GOOD_LINK), "Config Error: the desktop said no\n");
  EXPECT_FALSE(core::pending_autostart);
}

TEST_F(ConfigActions, ConnectedAndPendingRestartsThenConnectsOnce) {
  // Like the real connect, the action starts the core itself.
  std::atomic<int> connects{0};
  std::atomic<bool> connect_started{false};
  core::set_connect_action([&] {
    ++connects;
    connect_started = core::manage_xray("start");
  });
  core::proxy_state = 1;
  core::pending_autostart = true;
  EXPECT_EQ(write_config(GOOD_LINK), "");
  EXPECT_EQ(connects, 1);
  EXPECT_TRUE(connect_started);
  EXPECT_FALSE(core::pending_autostart);
  EXPECT_EQ(live_cores().size(), 1u);
  EXPECT_TRUE(listeners_answer());
}

TEST_F(ConfigActions, PendingConnectRunsOnceWhenWritersOverlap) {
  // A connect that takes a while, as the real one does, so that a flag cleared only after
  // connect (or tested and cleared in two steps far apart) lets a second writer in.
  std::atomic<int> connects{0};
  core::set_connect_action([&] {
    ++connects;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  for (int round = 0; round < 25; ++round) {
    connects = 0;
    core::pending_autostart = true;
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
      writers.emplace_back([&] {
        for (int spin = 0; spin < 1000000 && !go; ++spin) std::this_thread::yield();
        core::parse_and_write_config(GOOD_LINK);
      });
    go = true;
    for (auto& w : writers) w.join();
    ASSERT_EQ(connects, 1) << "round " << round;
    ASSERT_FALSE(core::pending_autostart);
  }
}

}  // namespace
