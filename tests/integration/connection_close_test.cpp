// Closing the window while connected: the desktop proxy goes off and the core stops before
// the process may end; a switch-off that fails is told, not hidden. One close per process
// (a close that succeeds is the process's last sequence), so this file holds one case.
#include "tests/integration/connection_support.h"

namespace {

using namespace connection_test;
using core_test::live_cores;
using test_support::ScopedEnv;
using test_support::TempDir;

using Close = ConnectionFixture;

TEST_F(Close, WhileConnectedUndoesTheConnectionAndTellsAFailedSwitchOff) {
  connection::connect();
  ASSERT_TRUE(connection::connected());
  TempDir tools;
  write_fake_gsettings(tools.path, "0", "mode none");
  bool may_end = false;
  {
    ScopedEnv path("PATH", (tools.path + ":/usr/local/bin:/usr/bin:/bin").c_str());
    may_end = connection::close();
  }
  EXPECT_TRUE(may_end);
  EXPECT_FALSE(connection::connected());
  EXPECT_TRUE(
      test_support::wait_until([] { return live_cores().empty(); }, std::chrono::seconds(10)));
  const auto last = boxes_shown().back();
  EXPECT_EQ(last.first, "error");
  EXPECT_NE(last.second.find("mode none"), std::string::npos) << last.second;
  // Nothing can be switched on any more.
  connection::connect();
  EXPECT_FALSE(connection::connected());
  EXPECT_TRUE(live_cores().empty());
}

}  // namespace
