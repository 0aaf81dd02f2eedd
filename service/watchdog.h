// Connection watchdog.
#pragma once

#include <functional>
#include <string>

namespace service {

// What one cycle needs from the outside world; the real loop binds these to the network.
struct WatchdogIo {
  std::function<int()> proxy_state;
  std::function<bool()> probe;         // true when the proxied probe answered 204
  std::function<bool()> direct_probe;  // true when the direct probe got any answer
  std::function<void()> refresh;       // prints the line and runs the account lookup
};

// One cycle after the sleep; returns the new fail count.
int watchdog_cycle(int fail_count, const WatchdogIo& io);

// Sleeps 15 s per cycle forever.
[[noreturn]] void connection_watchdog(const std::string& code);

}  // namespace service
