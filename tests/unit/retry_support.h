// The lookup's retry pause under test: a pause on a worker of its own, and whether the pause
// that a call ends had still been waiting.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "connection/connection.h"

namespace retry_test {

// Far inside any pause of a minute: a pause that ends before this was ended early.
inline constexpr std::chrono::seconds BOUND{30};

inline std::future<bool> pause_in_background(int retry) {
  return std::async(std::launch::async, [retry] { return connection::wait_before_retry(retry); });
}

// A minute's pause that still waits after a while, then is ended by end: what it answered.
inline bool pause_ended_by(void (*end)()) {
  auto pause = pause_in_background(3);
  EXPECT_EQ(pause.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  end();
  EXPECT_EQ(pause.wait_for(BOUND), std::future_status::ready);
  return pause.get();
}

}  // namespace retry_test
