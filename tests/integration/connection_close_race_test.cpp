// A close asked for while a slow connect runs: the connect ends after the settings step it is
// in, without its success box, and the close then undoes what it did, instead of waiting out
// the rest of the switch. One close per process.
#include <thread>

#include "tests/integration/connection_support.h"

namespace {

using namespace connection_test;
using core_test::live_cores;
using test_support::ScopedEnv;
using test_support::TempDir;

using CloseRace = ConnectionFixture;

TEST_F(CloseRace, CloseDuringASlowConnectEndsItAfterItsCurrentStep) {
  TempDir tools;
  // Eight steps of 3 s each to switch the proxy on; one of 3 s to switch it off.
  write_fake_gsettings(tools.path, "3", "never matched");
  ScopedEnv path("PATH", (tools.path + ":/usr/local/bin:/usr/bin:/bin").c_str());
  ASSERT_TRUE(connection::run_in_background(connection::Action::connect));
  ASSERT_TRUE(
      test_support::wait_until([] { return !live_cores().empty(); }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // inside the first steps
  std::atomic<bool> ended{false};
  std::atomic<bool> result{false};
  connection::close_in_background([&](bool may_end) {
    result = may_end;
    ended = true;
  });
  EXPECT_TRUE(connection::view().closing);
  // The rest of its step, the switch-off and the core's stop; the whole switch-on would take
  // another 20 s and more.
  ASSERT_TRUE(test_support::wait_until([&] { return ended.load(); }, std::chrono::seconds(15)));
  EXPECT_TRUE(result);
  EXPECT_EQ(connects(), 0);
  EXPECT_TRUE(boxes_shown().empty());
  EXPECT_FALSE(connection::connected());
  EXPECT_EQ(proxy_mode(), "'none'");
  // The switch-on stopped early: its later steps never ran.
  EXPECT_EQ(test_support::gsettings_get("org.gnome.system.proxy.socks", "port"), "0");
  EXPECT_TRUE(
      test_support::wait_until([] { return live_cores().empty(); }, std::chrono::seconds(10)));
}

}  // namespace
