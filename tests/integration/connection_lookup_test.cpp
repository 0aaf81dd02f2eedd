// The connection's side of the account lookup: the watchdog's refresh, and the lookup
// worker, which keeps asking with growing pauses until the account server answers, on every
// start, while a connect without a configuration asks at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/account.h"
#include "tests/integration/account_support.h"

namespace {

using namespace account_test;

TEST_F(AccountLookup, WatchdogRefreshPrintsItsLineAndRewritesTheConfiguration) {
  server->set_routes(answer({{"zone", "ap-northeast-1"}, {"v2rayurl", LINK}}));
  connection::pending_autostart = false;
  testing::internal::CaptureStdout();
  connection::refresh(CODE);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Watchdog: Refreshing config...\n");
  EXPECT_TRUE(test_support::file_exists(base::CONFIG_FILE));
  EXPECT_EQ(connects.load(), 0);
}

TEST_F(AccountServerRejected, NoServerAtAllLeavesOnlyTheWatchdogLine) {
  ASSERT_FALSE(test_support::port_open(ACCOUNT_PORT));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  connection::refresh(CODE);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "Watchdog: Refreshing config...\n");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(test_support::file_exists(base::CONFIG_FILE));
  EXPECT_TRUE(connection::pending_autostart.load());
}

// A start that is not by the autostart entry retries too, and a connect pressed while no
// configuration exists ends the pause under way and acts on the lookup it woke: its reason
// in the box, never an earlier lookup's, and when it writes, the connection at once.
TEST_F(LookupRetries, EveryStartRetriesAndAConnectWithoutSettingsActsOnTheLookupItWoke) {
  connection::pending_autostart = false;
  std::vector<std::string> boxes;
  std::mutex boxes_mutex;
  connection::set_windows({{},
                           {.info =
                                [&](const std::string&, const std::string& text) {
                                  std::lock_guard<std::mutex> lock(boxes_mutex);
                                  boxes.push_back(text);
                                  return true;
                                }},
                           [] { return false; }});
  auto server =
      std::make_unique<FakeService>(ACCOUNT_PORT, "server", answer({{"zone", "us-west-2"}}, 500));
  const auto server_answers = [&](const json& routes) {
    server.reset();
    server = std::make_unique<FakeService>(ACCOUNT_PORT, "server", routes);
  };
  const bool ended = run_worker(
      [&] {
        // Three lookups: the first at once, then after pauses of 5 s and 10 s; the next
        // pause is 20 s.
        ASSERT_TRUE(test_support::wait_until([&] { return server->requests().size() >= 3; },
                                             std::chrono::seconds(45)));
        EXPECT_EQ(service::lookup_failure(), "the server answered with status 500");
        server_answers(answer({{"zone", "us-west-2"}}, 404));
        connection::connect();  // no configuration: the lookup now, and its reason
        EXPECT_EQ(server->requests().size(), 1u);
        server_answers(answer({{"zone", "ap-northeast-1"}, {"v2rayurl", LINK}}));
        connection::connect();  // the lookup it wakes writes: connected by this one click
        EXPECT_EQ(server->requests().size(), 1u);
      },
      // Well inside the pauses of 20 s and 60 s the worker is in, had the connects not woken it.
      std::chrono::seconds(12));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(test_support::file_exists(base::CONFIG_FILE));
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_THAT(boxes[0], testing::StartsWith("The account server cannot be reached"));
  EXPECT_THAT(boxes[0], testing::HasSubstr("the server answered with status 404"));
  EXPECT_THAT(boxes[0], testing::Not(testing::HasSubstr("500")));
  EXPECT_EQ(boxes[1], "vpn_setup_success");
  EXPECT_TRUE(connection::connected());
  install_connection();
}

// A click while the start's own lookup is under way, with the autostart connect pending: that
// lookup writes, and both connects run, one after the other, with no wait for a next lookup
// that never comes (the worker ends on the write).
TEST_F(LookupRetries, AConnectDuringALookupThatWritesConnectsAndLetsThePendingOneRun) {
  FakeService server(ACCOUNT_PORT, "server",
                     {{"/getuserinfo",
                       {{"status", 200},
                        {"delay", 2},
                        {"json", {{"zone", "ap-northeast-1"}, {"v2rayurl", LINK}}}}}});
  const bool ended = run_worker(
      [&] {
        ASSERT_TRUE(test_support::wait_until([&] { return server.requests().size() >= 1; },
                                             std::chrono::seconds(15)));
        auto click = std::async(std::launch::async, [] { connection::connect(); });
        // Well inside the connect's wait for a lookup, had it waited for one after the write.
        EXPECT_EQ(click.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(ended);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(connects.load(), 2);
  EXPECT_FALSE(connection::pending_autostart.load());
  EXPECT_TRUE(connection::connected());
}

TEST_F(LookupRetries, AccountServerThatComesUpLaterIsAskedAgain) {
  ASSERT_FALSE(test_support::port_open(ACCOUNT_PORT));
  std::unique_ptr<FakeService> server;
  const bool ended = run_worker(
      [&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the first lookups fail
        server = std::make_unique<FakeService>(
            ACCOUNT_PORT, "server", answer({{"zone", "ap-northeast-1"}, {"v2rayurl", LINK}}));
      },
      std::chrono::seconds(90));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(test_support::file_exists(base::CONFIG_FILE));
  EXPECT_EQ(connects.load(), 1);
  EXPECT_FALSE(connection::pending_autostart.load());
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->requests().size(), 1u);  // the first answer ended the retries
  EXPECT_EQ(out, "");
}

}  // namespace
