// The desktop's system proxy through gsettings.
#pragma once

#include <string>
#include <vector>

namespace desktop {

// How a switching sequence went.
struct SwitchOutcome {
  // Steps that ran but exited non-zero, each as "gsettings set SCHEMA KEY VALUE" with its
  // exit status; the sequence goes on after them.
  std::vector<std::string> failed_steps;
  // Why the tool could not be run at all (already printed as "Proxy Error: "); the steps
  // after it were skipped. Empty when every step ran.
  std::string run_error;
};

// Switches the desktop proxy on (pointed at host:port and host:socks_port) or off.
// Never throws; a tool that cannot be run gives one "Proxy Error: " line.
SwitchOutcome set_linux_proxy(bool enable, const std::string& host = "127.0.0.1",
                              const std::string& port = "1080",
                              const std::string& socks_port = "10809");

}  // namespace desktop
