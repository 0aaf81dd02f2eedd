// A close asked for while a slow connect runs: the connect ends after its current step
// without its success box, and the close then undoes what it did. One close per process.
#include <thread>

#include "tests/integration/connection_support.h"

namespace {

using namespace connection_test;
using core_test::live_cores;
using test_support::ScopedEnv;
using test_support::TempDir;

using CloseRace = ConnectionFixture;

TEST_F(CloseRace, CloseDuringASlowConnectShowsNoSuccessAndLeavesNothingOn) {
  TempDir tools;
  write_fake_gsettings(tools.path, "0.3", "never matched");
  ScopedEnv path("PATH", (tools.path + ":/usr/local/bin:/usr/bin:/bin").c_str());
  ASSERT_TRUE(connection::run_in_background(connection::Action::connect));
  // The close comes while the connect switches the proxy (eight slow steps).
  ASSERT_TRUE(
      test_support::wait_until([] { return !live_cores().empty(); }, std::chrono::seconds(10)));
  std::atomic<bool> ended{false};
  std::atomic<bool> result{false};
  connection::close_in_background([&](bool may_end) {
    result = may_end;
    ended = true;
  });
  EXPECT_TRUE(connection::view().closing);
  ASSERT_TRUE(test_support::wait_until([&] { return ended.load(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(result);
  EXPECT_EQ(connects(), 0);
  EXPECT_TRUE(boxes_shown().empty());
  EXPECT_FALSE(connection::connected());
  EXPECT_EQ(proxy_mode(), "'none'");
  EXPECT_TRUE(
      test_support::wait_until([] { return live_cores().empty(); }, std::chrono::seconds(10)));
}

}  // namespace
