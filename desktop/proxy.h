// The desktop's system proxy through gsettings.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/constants.h"

namespace desktop {

// The longest a single gsettings step may take; one still running then is stopped.
inline constexpr std::chrono::milliseconds GSETTINGS_STEP_LIMIT{10000};

// How a switching sequence went.
struct SwitchOutcome {
  // Steps that ran but did not succeed, each as "gsettings set SCHEMA KEY VALUE: " and how it
  // ended (its exit status, or that it was stopped at the time limit). The sequence goes on
  // after a non-zero exit; after a step that was stopped, the rest are skipped.
  std::vector<std::string> failed_steps;
  // Why the tool could not be run at all (already printed as "Proxy Error: "); the steps
  // after it were skipped. Empty when every step ran.
  std::string run_error;

  // Every step ran and exited with status 0.
  bool ok() const { return failed_steps.empty() && run_error.empty(); }
  // What went wrong, one description each: the failed steps, then the run error.
  std::vector<std::string> failures() const;
};

// From now on no switch-on runs a further step: one under way stops after the step it is in.
// For the end of the session, whose clean-up switches the proxy off and must stay the last word.
void refuse_switching_on();

// Switches the desktop proxy on (pointed at host:port and host:socks_port) or off, each step
// stopped after step_limit; a switch-on refused (above) stops before its next step and says so
// among its failures. Never throws; a tool that cannot be run gives one "Proxy Error: "
// line.
SwitchOutcome set_linux_proxy(bool enable, const std::string& host = base::LOCAL_HOST,
                              const std::string& port = std::to_string(base::HTTP_PORT),
                              const std::string& socks_port = std::to_string(base::SOCKS_PORT),
                              std::chrono::milliseconds step_limit = GSETTINGS_STEP_LIMIT);

}  // namespace desktop
