// Closing the window ends the lookup's retries for the rest of the process, so this file
// holds that one case.
#include <gtest/gtest.h>

#include "tests/integration/account_support.h"

namespace {

using namespace account_test;

TEST_F(LookupRetries, ClosingEndsTheRetriesAndThePause) {
  ASSERT_FALSE(test_support::port_open(ACCOUNT_PORT));
  // Left alone the worker would still be retrying after 5 + 10 + 20 + 60 s.
  EXPECT_TRUE(run_worker(
      [] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        connection::end_lookup_retries();
      },
      std::chrono::seconds(60)));
  EXPECT_FALSE(test_support::file_exists(base::CONFIG_FILE));
  EXPECT_EQ(connects.load(), 0);
  // Ending the retries is not a connect: the pending connect itself stays due.
  EXPECT_TRUE(connection::pending_autostart.load());
}

}  // namespace
