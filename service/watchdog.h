// Connection watchdog.
#pragma once

#include <functional>
#include <string>

#include "base/build_settings.h"
#include "base/constants.h"

namespace service {

// What a cycle found out, for whoever shows how the connection works: the probe answered;
// two probes failed while the plain network answers (a refresh follows); two probes failed
// and the plain network is down too.
enum class Finding { answered, failing_network_up, failing_network_down };

// What one cycle needs from the outside world; the real loop binds these to the network.
struct WatchdogIo {
  std::function<int()> proxy_state;
  std::function<bool()> probe;          // true when the proxied probe answered 204
  std::function<bool()> direct_probe;   // true when the direct probe got any answer
  std::function<void()> refresh;        // prints the line and runs the account lookup
  std::function<void(Finding)> report;  // may be empty
};

// GET url through the proxy; true only when the final answer (after redirects) is 204.
bool probe(const std::string& url = base::PROBE_URL,
           const std::string& proxy_url = "http://" + std::string(base::LOCAL_HOST) + ":" +
                                          std::to_string(base::HTTP_PORT));

// GET url directly, ignoring the environment's proxies; true for any answer at all.
bool direct_probe(const std::string& url = base::DIRECT_PROBE_URL);

// One cycle after the sleep; returns the new fail count.
int watchdog_cycle(int fail_count, const WatchdogIo& io);

// Sleeps base::WATCHDOG_CYCLE (15 s but in the test build) before each cycle, forever.
[[noreturn]] void connection_watchdog(const WatchdogIo& io);

}  // namespace service
