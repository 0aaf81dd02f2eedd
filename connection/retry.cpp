// The lookup's retries: the growing pause between tries, and its early end.
#include <condition_variable>
#include <mutex>

#include "connection/connection.h"

namespace connection {

namespace {

std::mutex retry_mutex;
std::condition_variable retry_wake;
bool retries_ended = false;
bool retry_due_now = false;  // taken by the pause it ends

}  // namespace

std::chrono::seconds retry_pause(int retry) {
  if (retry <= 0) return std::chrono::seconds(5);
  if (retry == 1) return std::chrono::seconds(10);
  if (retry == 2) return std::chrono::seconds(20);
  return std::chrono::seconds(60);
}

bool wait_before_retry(int retry) {
  std::unique_lock<std::mutex> lock(retry_mutex);
  retry_wake.wait_for(lock, retry_pause(retry), [] { return retries_ended || retry_due_now; });
  retry_due_now = false;
  return !retries_ended;
}

void retry_lookup_now() {
  {
    std::lock_guard<std::mutex> lock(retry_mutex);
    retry_due_now = true;
  }
  retry_wake.notify_all();
}

void end_lookup_retries() {
  {
    std::lock_guard<std::mutex> lock(retry_mutex);
    retries_ended = true;
  }
  retry_wake.notify_all();
}

}  // namespace connection
