// The lookup's retry schedule: the growing pauses and a connect's wake-up.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "connection/connection.h"
#include "tests/unit/retry_support.h"

namespace {

using namespace retry_test;
using std::chrono::seconds;

TEST(RetryPause, GrowsThenStaysAtAMinute) {
  const std::vector<seconds> expected = {seconds(5),  seconds(10), seconds(20),
                                         seconds(60), seconds(60), seconds(60)};
  for (int retry = 0; retry < static_cast<int>(expected.size()); ++retry)
    EXPECT_EQ(connection::retry_pause(retry), expected[retry]) << "retry " << retry;
  EXPECT_EQ(connection::retry_pause(1000), seconds(60));
}

// A connect that finds no configuration wakes the pause under way, or the next one when the
// worker is between pauses (looking up); each wake ends one pause only.
TEST(RetryPause, AWakeEndsOnePauseWhetherItComesDuringOrBefore) {
  EXPECT_TRUE(pause_ended_by(connection::retry_lookup_now));

  connection::retry_lookup_now();  // between pauses: kept for the next one
  auto next = pause_in_background(3);
  ASSERT_EQ(next.wait_for(BOUND), std::future_status::ready);
  EXPECT_TRUE(next.get());

  // The wake was taken: the next pause waits again until woken.
  EXPECT_TRUE(pause_ended_by(connection::retry_lookup_now));
}

}  // namespace
