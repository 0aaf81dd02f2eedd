// Connect and disconnect over the real stand-in core and the real gsettings tool (keyfile
// backend): what each leaves behind, their failure paths, the reaction to a newly written
// configuration (the restart while connected, the pending autostart connect run once), and
// the races the window can set off, all without a display.
#include <atomic>
#include <thread>

#include "tests/integration/connection_support.h"

namespace {

using namespace connection_test;
using core_test::listeners_answer;
using core_test::live_cores;
using test_support::ScopedEnv;
using test_support::TempDir;

using Sequences = ConnectionFixture;

// Only the socks port is checked among the proxy settings. Going off is checked as the mode
// returning to 'none', with the core's exit polled for up to 10 s rather than expected at once.
TEST_F(Sequences, ConnectSwitchesTheProxyOnAndDisconnectUndoesIt) {
  connection::connect();
  EXPECT_TRUE(connection::connected());
  EXPECT_EQ(proxy_mode(), "'manual'");
  EXPECT_EQ(test_support::gsettings_get("org.gnome.system.proxy.socks", "port"), "10809");
  EXPECT_EQ(live_cores().size(), 1u);
  EXPECT_TRUE(listeners_answer());
  EXPECT_EQ(connects(), 1);
  EXPECT_EQ(test_support::read_file(base::AUTOSTART_FILE), "0");

  connection::disconnect();
  EXPECT_FALSE(connection::connected());
  EXPECT_EQ(proxy_mode(), "'none'");
  EXPECT_TRUE(
      test_support::wait_until([] { return live_cores().empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(boxes_shown().back(), std::make_pair(std::string("info"), std::string("vpn_closed")));
}

// The two failures build on each other: the second needs a configuration again, or connect would
// stop at the same box as the first.
TEST_F(Sequences, ConnectFailuresLeaveTheStateDisconnectedOrSayWhatIsOff) {
  // Without a configuration: only the box that it is being prepared.
  std::filesystem::remove(base::CONFIG_FILE);
  connection::connect();
  EXPECT_FALSE(connection::connected());
  EXPECT_EQ(boxes_shown().back(),
            std::make_pair(std::string("info"), std::string("config_preparing")));
  EXPECT_TRUE(live_cores().empty());
  EXPECT_EQ(proxy_mode(), "'none'");

  // A core that will not run: the error box, nothing switched.
  ASSERT_EQ(write_config(GOOD_LINK), "");
  TempDir broken;
  // The script ends at once and writes nothing, so the box holds the fixed text with no cause
  // after it.
  test_support::write_file(broken / "xray", "#!/bin/sh\nexit 3\n", 0755);
  core::set_core_source(broken.path);
  // A core already placed would be used as it is, so it is removed to make the connect take its
  // core from the broken source.
  std::filesystem::remove(base::XRAY_BIN);
  connection::connect();
  EXPECT_FALSE(connection::connected());
  EXPECT_EQ(boxes_shown().back(),
            std::make_pair(std::string("error"), std::string("Failed to start Xray core.")));
  EXPECT_EQ(proxy_mode(), "'none'");
}

TEST_F(Sequences, AFailingProxyStepIsToldAndTheCoreStaysForAProxySetByHand) {
  TempDir tools;
  // The first argument is the delay of each call in seconds, the second the piece of the command
  // line that makes a call fail. Here only the step that sets the mode to manual fails, without
  // delay.
  write_fake_gsettings(tools.path, "0", "mode manual");
  // The fake's directory comes first so that it is found before the real tool; the usual
  // directories stay because starting a core needs other tools, such as pkill.
  ScopedEnv path("PATH", (tools.path + ":/usr/local/bin:/usr/bin:/bin").c_str());
  connection::connect();
  EXPECT_TRUE(connection::connected());
  EXPECT_EQ(live_cores().size(), 1u);
  // Calling back() on an empty vector is undefined, so the test has to stop here if no box was
  // shown.
  ASSERT_FALSE(boxes_shown().empty());
  const auto last = boxes_shown().back();
  EXPECT_EQ(last.first, "error");
  EXPECT_NE(last.second.find("gsettings set org.gnome.system.proxy mode manual"), std::string::npos)
      << last.second;
  EXPECT_NE(last.second.find("10809"), std::string::npos) << last.second;
  // connected() and connects() part ways here: the state is connected because the core runs, yet
  // the failed proxy step keeps the count at 0.
  EXPECT_EQ(connects(), 0);
}

TEST_F(Sequences, AFailingSwitchOffAtDisconnectSaysTheProxyIsStillOn) {
  // This connect runs with the real tool, so the mode really is manual before the fake takes over.
  connection::connect();
  ASSERT_EQ(proxy_mode(), "'manual'");
  TempDir tools;
  write_fake_gsettings(tools.path, "0", "mode none");
  {
    // The fake is on the path for the disconnect alone; the block restores the path before
    // proxy_mode() is read.
    ScopedEnv path("PATH", (tools.path + ":/usr/local/bin:/usr/bin:/bin").c_str());
    connection::disconnect();
  }
  EXPECT_FALSE(connection::connected());
  EXPECT_TRUE(
      test_support::wait_until([] { return live_cores().empty(); }, std::chrono::seconds(10)));
  // The core is gone while the desktop still points at its ports, which is why the box has to name
  // the command that failed.
  EXPECT_EQ(proxy_mode(), "'manual'");
  const auto last = boxes_shown().back();
  EXPECT_EQ(last.first, "error");
  EXPECT_NE(last.second.find("gsettings set org.gnome.system.proxy mode none"), std::string::npos)
      << last.second;
}

TEST_F(Sequences, DisconnectedWriteOnlyWritesTheFile) {
  // Both files are removed first, so that finding one and missing the other afterwards can only
  // come from this write.
  std::filesystem::remove(base::CONFIG_FILE);
  std::filesystem::remove(base::XRAY_BIN);
  EXPECT_EQ(write_config(GOOD_LINK), "");
  EXPECT_TRUE(test_support::file_exists(base::CONFIG_FILE));
  EXPECT_EQ(connects(), 0);
  // No start ran: nothing was provisioned and no core runs.
  EXPECT_FALSE(test_support::file_exists(base::XRAY_BIN));
  EXPECT_TRUE(core_test::core_children().empty());
}

TEST_F(Sequences, ConnectedWriteRestartsTheCoreOnTheNewFile) {
  connection::connect();
  const auto before = live_cores();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(write_config(GOOD_LINK), "");
  const auto after = live_cores();
  ASSERT_EQ(after.size(), 1u);
  // One core before and one after would also fit a core left alone; the changed pid shows that it
  // was replaced.
  EXPECT_NE(after[0].pid, before[0].pid);
  EXPECT_TRUE(listeners_answer());
  EXPECT_EQ(connects(), 1);  // the user's own; the write connected nothing
  EXPECT_TRUE(connection::connected());
}

// The restart comes before the pending connect, so when it fails the connect is never reached and
// the flag stays set for a later write.
TEST_F(Sequences, ConnectedRestartFailureSkipsTheConnectAndKeepsTheFlag) {
  connection::connect();
  connection::pending_autostart = true;
  std::string out;
  {
    TempDir empty;  // no pkill to be found
    ScopedEnv path("PATH", empty.path.c_str());
    out = write_config(GOOD_LINK);
  }
  // rfind with position 0 matches only at the start, so this is a prefix test; the newline count
  // below then holds the report to a single line.
  EXPECT_EQ(out.rfind("Config Error: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(connects(), 1);
  EXPECT_TRUE(connection::pending_autostart);
  // The next successful write runs the pending connect.
  EXPECT_EQ(write_config(GOOD_LINK), "");
  // One connect by the user plus the pending one make 2; the failed write added none.
  EXPECT_EQ(connects(), 2);
  EXPECT_FALSE(connection::pending_autostart);
}

// Nothing is connected, so there is no restart to fail first and the write goes straight to the
// pending connect. Unlike a failed restart, a failure in there finds the flag already used up, and
// a later write does not try again.
TEST_F(Sequences, FailureInsideThePendingConnectIsReportedAndLeavesTheFlagCleared) {
  connection::pending_autostart = true;
  std::string out;
  {
    TempDir empty;  // the connect's core start cannot run pkill
    ScopedEnv path("PATH", empty.path.c_str());
    out = write_config(GOOD_LINK);
  }
  EXPECT_EQ(out.rfind("Config Error: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_FALSE(connection::pending_autostart);
  EXPECT_FALSE(connection::connected());
}

TEST_F(Sequences, ConnectedAndPendingRestartsThenConnectsOnce) {
  connection::connect();
  connection::pending_autostart = true;
  EXPECT_EQ(write_config(GOOD_LINK), "");
  // The restart is not counted: 1 for the user's connect and 1 for the pending one.
  EXPECT_EQ(connects(), 2);
  EXPECT_FALSE(connection::pending_autostart);
  EXPECT_EQ(live_cores().size(), 1u);
  EXPECT_TRUE(listeners_answer());
}

TEST_F(Sequences, PendingConnectRunsOnceWhenWritersOverlap) {
  // Only the first round starts disconnected. From the second on the connection is up, so the
  // writers' restarts overlap with the pending connect as well.
  for (int round = 0; round < 10; ++round) {
    const int before = connects();
    connection::pending_autostart = true;
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i)
      writers.emplace_back([&] {
        // The writers wait for go so that they start together; the bound on the spin keeps a
        // thread from waiting forever.
        for (int spin = 0; spin < 1000000 && !go; ++spin) std::this_thread::yield();
        if (core::parse_and_write_config(GOOD_LINK)) connection::config_written();
      });
    go = true;
    // The threads use go and the captured output by reference to this round, so they must end
    // before either goes away.
    for (auto& w : writers) w.join();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(connects() - before, 1) << "round " << round;
    ASSERT_FALSE(connection::pending_autostart);
  }
  EXPECT_EQ(live_cores().size(), 1u);
}

TEST_F(Sequences, RestartRunsOnlyWhileConnectedAndDisconnectStopsUnderTheLock) {
  testing::internal::CaptureStdout();
  connection::repair_stopped_core();
  connection::config_written();
  EXPECT_TRUE(live_cores().empty());

  connection::connect();
  ASSERT_EQ(live_cores().size(), 1u);
  // A core that died is started again while connected.
  core::manage_xray(core::CoreAction::stop);
  // The repair leaves a running core alone, so the old one must be gone first, or the call below
  // could find it and start nothing.
  ASSERT_TRUE(
      test_support::wait_until([] { return live_cores().empty(); }, std::chrono::seconds(10)));
  connection::repair_stopped_core();
  EXPECT_EQ(live_cores().size(), 1u);

  connection::disconnect();
  EXPECT_TRUE(
      test_support::wait_until([] { return live_cores().empty(); }, std::chrono::seconds(10)));
  // Both calls were harmless before the first connect; they must be so again after a disconnect,
  // when a configuration and a placed core exist.
  connection::repair_stopped_core();
  connection::config_written();
  EXPECT_TRUE(live_cores().empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(recorded_boxes().empty());  // no spawn error along the way
}

TEST_F(Sequences, RefreshRacingWithDisconnectNeverLeavesACore) {
  // A refresh writes configurations one after another while connected; a disconnect comes in
  // the middle. Whatever the interleaving, no core may run afterwards.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    connection::connect();
    ASSERT_TRUE(connection::connected());
    std::atomic<bool> stop{false};
    testing::internal::CaptureStdout();
    std::thread refresher([&stop] {
      // At most 15 writes, fewer once stop is set, so the thread ends even if the test's own side
      // is slow.
      for (int i = 0; i < 15 && !stop; ++i)
        if (core::parse_and_write_config(GOOD_LINK)) connection::config_written();
    });
    // The delay grows from 100 ms to 380 ms over the five rounds, so the disconnect meets the
    // writer at different points of a restart.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 70 * round));
    connection::disconnect();
    // Set only after the disconnect has returned, so that writes can still arrive once the state
    // is disconnected; those must not start a core.
    stop = true;
    refresher.join();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(
        test_support::wait_until([] { return live_cores().empty(); }, std::chrono::seconds(10)))
        << "a core was started after the disconnect";
    EXPECT_EQ(proxy_mode(), "'none'");
  }
}

TEST_F(Sequences, ASecondClickWhileOneRunsIsRefused) {
  TempDir tools;
  // Each call takes 0.3 s and none fails. With the eight steps of a switch-on that is about 2.4 s,
  // long enough for the clicks below to find the connect still running.
  write_fake_gsettings(tools.path, "0.3", "never matched");
  ScopedEnv path("PATH", (tools.path + ":/usr/local/bin:/usr/bin:/bin").c_str());
  ASSERT_TRUE(connection::run_in_background(connection::Action::connect));
  // Busy must already be true when run_in_background returns, or a second click could slip in
  // before the thread gets going.
  EXPECT_TRUE(connection::view().busy);
  EXPECT_FALSE(connection::run_in_background(connection::Action::connect));
  EXPECT_FALSE(connection::run_in_background(connection::Action::disconnect));
  // Waiting also keeps the fake tool and the changed path in place until the background connect is
  // done with them.
  ASSERT_TRUE(
      test_support::wait_until([] { return !connection::view().busy; }, std::chrono::seconds(30)));
  EXPECT_EQ(connects(), 1);
  EXPECT_TRUE(connection::view().connected);
  EXPECT_EQ(live_cores().size(), 1u);
}

}  // namespace
