#include "desktop/proxy.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/process.h"

namespace desktop {

namespace {

struct Step {
  const char* schema;
  const char* key;
  std::string value;
};

// Callers on the UI thread and on a worker must not interleave their steps, or the
// mode could end as the earlier caller wanted.
std::mutex switching;

std::atomic<bool> switching_on_refused{false};

// The mode goes to manual only once every host and port is in place.
std::vector<Step> switch_on_steps(const std::string& host, const std::string& port,
                                  const std::string& socks_port) {
  return {
      {"org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
      {"org.gnome.system.proxy.http", "host", host},
      {"org.gnome.system.proxy.http", "port", port},
      {"org.gnome.system.proxy.https", "host", host},
      {"org.gnome.system.proxy.https", "port", port},
      {"org.gnome.system.proxy.socks", "host", host},
      {"org.gnome.system.proxy.socks", "port", socks_port},
      {"org.gnome.system.proxy", "mode", "manual"},
  };
}

// Hosts, ports and the ignore list stay as they are.
std::vector<Step> switch_off_steps() { return {{"org.gnome.system.proxy", "mode", "none"}}; }

// "gsettings set SCHEMA KEY", as a failed step is named.
std::string command_of(const Step& step) {
  return std::string("gsettings set ") + step.schema + " " + step.key;
}

}  // namespace

std::vector<std::string> SwitchOutcome::failures() const {
  std::vector<std::string> all = failed_steps;
  if (!run_error.empty()) all.push_back(run_error);
  return all;
}

void refuse_switching_on(bool refused) { switching_on_refused = refused; }

SwitchOutcome set_linux_proxy(bool enable, const std::string& host, const std::string& port,
                              const std::string& socks_port, std::chrono::milliseconds step_limit) {
  const std::vector<Step> steps =
      enable ? switch_on_steps(host, port, socks_port) : switch_off_steps();
  SwitchOutcome outcome;
  std::lock_guard<std::mutex> lock(switching);
  for (const Step& step : steps) {
    if (enable && switching_on_refused) {
      outcome.failed_steps.push_back(command_of(step) +
                                     ": not run, the connection is being closed");
      return outcome;
    }
    // Its output goes where ours goes, as a user running us from a terminal expects.
    const base::ChildEnd end =
        base::run_child({"gsettings", "set", step.schema, step.key, step.value}, step_limit,
                        base::ChildOutput::inherit);
    if (end.how == base::ChildEnd::How::not_started) {
      base::write_line("Proxy Error: " + end.reason);
      outcome.run_error = end.reason;
      return outcome;
    }
    if (end.succeeded()) {
      outcome.mode_switched = outcome.mode_switched || std::string(step.key) == "mode";
      continue;
    }
    outcome.failed_steps.push_back(command_of(step) + " " + step.value + ": " +
                                   base::describe(end, step_limit));
    // A tool that hangs once hangs on the next step too, as they share its settings backend:
    // waiting out each would hold the caller for minutes.
    if (end.how == base::ChildEnd::How::timed_out) return outcome;
  }
  return outcome;
}

}  // namespace desktop
