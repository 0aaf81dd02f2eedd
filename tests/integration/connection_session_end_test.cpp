// The start's take-over of a connection that an update's restart left running, and the
// session's end that finds the desktop proxy on with nothing of ours serving it. One session
// end per process (it refuses every later switch-on), so this file holds one case.
#include "desktop/proxy.h"
#include "tests/integration/connection_support.h"

namespace {

using namespace connection_test;
using core_test::ended_and_reaped;
using core_test::live_cores;
using test_support::ScopedEnv;
using test_support::TempDir;

// A core of ours with the desktop proxy pointing elsewhere is not the connection: it is
// ended, and the settings are left as they are.
using Takeover = ConnectionFixture;

TEST_F(Takeover, ACoreWithoutOurProxyIsEnded) {
  core::ensure_xray_binary(resources.path);
  test_support::Child child({base::XRAY_BIN, "run", "-c", base::CONFIG_FILE});
  ASSERT_TRUE(test_support::wait_until(core_test::listeners_answer, std::chrono::seconds(10)));
  ASSERT_EQ(proxy_mode(), "'none'");
  EXPECT_FALSE(connection::adopt_running_connection());
  EXPECT_FALSE(connection::connected());
  EXPECT_TRUE(ended_and_reaped(child));
  EXPECT_EQ(proxy_mode(), "'none'");
}

using SessionEnd = ConnectionFixture;

TEST_F(SessionEnd, AdoptsOurRunningCoreAndSwitchesOffAProxyNobodyServes) {
  core::ensure_xray_binary(resources.path);
  ASSERT_TRUE(desktop::set_linux_proxy(true).ok());

  // A core of ours still running as this process's child, the proxy on our ports: the
  // connection is this run's.
  test_support::Child child({base::XRAY_BIN, "run", "-c", base::CONFIG_FILE});
  ASSERT_TRUE(test_support::wait_until(core_test::listeners_answer, std::chrono::seconds(10)));
  EXPECT_TRUE(connection::adopt_running_connection());
  EXPECT_TRUE(connection::connected());
  EXPECT_TRUE(connection::view().desktop_proxy_set);
  EXPECT_TRUE(core::core_running());

  // A switch-off that fails leaves the proxy on our ports, and nothing serves them.
  TempDir tools;
  write_fake_gsettings(tools.path, "0", "mode none");
  {
    ScopedEnv path("PATH", (tools.path + ":/usr/local/bin:/usr/bin:/bin").c_str());
    connection::disconnect();
  }
  EXPECT_TRUE(ended_and_reaped(child));
  EXPECT_FALSE(connection::connected());
  ASSERT_EQ(proxy_mode(), "'manual'");

  // The session's end switches it off all the same.
  EXPECT_TRUE(connection::end_session(std::chrono::seconds(5)));
  EXPECT_EQ(proxy_mode(), "'none'");
  EXPECT_TRUE(live_cores().empty());
}

}  // namespace
