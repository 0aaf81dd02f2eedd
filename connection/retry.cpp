// The lookup's retries: the growing pause between tries, its early end, and the wait of a
// connect for the lookup it woke.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "connection/internal.h"

namespace connection {

namespace {

std::mutex retry_mutex;
std::condition_variable retry_wake;
bool retries_ended = false;
bool retry_due_now = false;  // taken by the pause it ends
// Lookups numbered as they begin; the highest number among those finished, and its failure.
std::uint64_t lookups_begun = 0;
std::uint64_t latest_finished = 0;
std::optional<std::string> latest_failure;
std::uint64_t lookups_written = 0;  // lookups that wrote a configuration
bool worker_runs = false;

// Under retry_mutex.
void wake_locked() { retry_due_now = true; }

}  // namespace

namespace internal {

std::uint64_t lookup_begins() {
  std::lock_guard<std::mutex> lock(retry_mutex);
  return ++lookups_begun;
}

void lookup_ended(std::uint64_t number, std::optional<std::string> failure) {
  {
    std::lock_guard<std::mutex> lock(retry_mutex);
    if (!failure) ++lookups_written;
    // Two lookups may overlap (the worker's and the watchdog's): the later one's word stands.
    if (number > latest_finished) {
      latest_finished = number;
      latest_failure = std::move(failure);
    }
  }
  retry_wake.notify_all();
}

void lookup_worker_runs(bool runs) {
  {
    std::lock_guard<std::mutex> lock(retry_mutex);
    worker_runs = runs;
  }
  retry_wake.notify_all();
}

}  // namespace internal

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
    wake_locked();
  }
  retry_wake.notify_all();
}

WokenLookup retry_lookup_now_and_wait(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(retry_mutex);
  wake_locked();
  retry_wake.notify_all();
  // A lookup under way began before the click: only the next one answers for it, unless it
  // writes a configuration. Then the worker ends, and the pending autostart connect that
  // follows the write waits for the switch lock this connect holds.
  const std::uint64_t woken = lookups_begun + 1;
  const std::uint64_t written_before = lookups_written;
  const auto written = [&] { return lookups_written > written_before; };
  const auto answered = [&] { return latest_finished >= woken; };
  retry_wake.wait_for(lock, bound,
                      [&] { return written() || answered() || retries_ended || !worker_runs; });
  if (written()) return {true, std::nullopt};
  if (!answered()) return {};
  return {true, latest_failure};
}

void end_lookup_retries() {
  {
    std::lock_guard<std::mutex> lock(retry_mutex);
    retries_ended = true;
  }
  retry_wake.notify_all();
}

}  // namespace connection
