// Connection watchdog.
#pragma once

#include <functional>
#include <string>

#include "base/build_settings.h"
#include "base/constants.h"

namespace service {

// What one cycle needs from the outside world; the real loop binds these to the network.
struct WatchdogIo {
  std::function<int()> proxy_state;
  std::function<bool()> probe;         // true when the proxied probe answered 204
  std::function<bool()> direct_probe;  // true when the direct probe got any answer
  std::function<void()> refresh;       // prints the line and runs the account lookup
};

// GET url through the proxy; true only when the final answer (after redirects) is 204.
bool probe(const std::string& url = base::PROBE_URL,
           const std::string& proxy_url = "http://" + std::string(base::LOCAL_HOST) + ":" +
                                          std::to_string(base::HTTP_PORT));

// GET url directly, ignoring the environment's proxies; true for any answer at all.
bool direct_probe(const std::string& url = base::DIRECT_PROBE_URL);

// While connected and no core of this process runs: the core started again on the
// configuration on disk. Never throws.
void repair_stopped_core();

// The watchdog's refresh: "Watchdog: Refreshing config..." on standard output, then the
// account lookup on this thread; when it wrote no configuration, repair_stopped_core.
void refresh_config(const std::string& code);

// One cycle after the sleep; returns the new fail count.
int watchdog_cycle(int fail_count, const WatchdogIo& io);

// The cycle's links to the network, the connection state and the lookup, as the loop uses them.
WatchdogIo watchdog_io(const std::string& code);

// Sleeps 15 s per cycle forever.
[[noreturn]] void connection_watchdog(const std::string& code);

}  // namespace service
