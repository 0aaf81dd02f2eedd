// Ending the lookup's retries holds for the rest of the process, so this file holds that one
// case.
#include <gtest/gtest.h>

#include "connection/connection.h"
#include "tests/unit/retry_support.h"

namespace {

using namespace retry_test;

TEST(RetryPause, EndingTheRetriesEndsThePauseAndEveryLaterOne) {
  EXPECT_FALSE(pause_ended_by(connection::end_lookup_retries));

  auto later = pause_in_background(3);
  ASSERT_EQ(later.wait_for(BOUND), std::future_status::ready);
  EXPECT_FALSE(later.get());
  connection::retry_lookup_now();  // a connect after the end does not revive them
  auto revived = pause_in_background(0);
  ASSERT_EQ(revived.wait_for(BOUND), std::future_status::ready);
  EXPECT_FALSE(revived.get());
}

}  // namespace
