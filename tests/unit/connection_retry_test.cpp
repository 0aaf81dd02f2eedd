// The lookup's retry schedule: the growing pauses, a connect's wake-up and the window's end.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "connection/connection.h"

namespace {

using std::chrono::seconds;

// Far inside any pause of a minute: a pause that ends before this was ended early.
constexpr seconds BOUND{30};

std::future<bool> pause_in_background(int retry) {
  return std::async(std::launch::async, [retry] { return connection::wait_before_retry(retry); });
}

// A minute's pause that still waits after a while, then is ended by end: what it answered.
bool pause_ended_by(void (*end)()) {
  auto pause = pause_in_background(3);
  EXPECT_EQ(pause.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  end();
  EXPECT_EQ(pause.wait_for(BOUND), std::future_status::ready);
  return pause.get();
}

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

// Last in this file: the end holds for the rest of the process.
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
