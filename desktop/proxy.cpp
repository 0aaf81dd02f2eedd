#include "desktop/proxy.h"

#include <glib.h>

#include <array>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"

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

// Runs "gsettings set schema key value" and waits for it; its output goes where ours goes.
// False (with the reason) only when the tool could not be run at all; a non-zero exit
// status is added to failed.
bool run_step(const Step& step, std::string& error_text, std::vector<std::string>& failed) {
  std::array<const char*, 6> argv{"gsettings",        "set",  step.schema, step.key,
                                  step.value.c_str(), nullptr};
  GError* error = nullptr;
  gint wait_status = 0;
  const gboolean ran =
      g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDOUT |
                                            G_SPAWN_CHILD_INHERITS_STDERR),
                   nullptr, nullptr, nullptr, nullptr, &wait_status, &error);
  if (ran) {
    GError* exit_error = nullptr;
    if (!g_spawn_check_wait_status(wait_status, &exit_error))
      failed.push_back(std::string("gsettings set ") + step.schema + " " + step.key + " " +
                       step.value + ": " + base::take_error_message(exit_error, "failed"));
    return true;
  }
  error_text = base::take_error_message(error, "cannot run gsettings");
  return false;
}

}  // namespace

SwitchOutcome set_linux_proxy(bool enable, const std::string& host, const std::string& port,
                              const std::string& socks_port) {
  std::vector<Step> steps;
  if (enable) {
    // The mode goes to manual only once every host and port is in place.
    steps = {
        {"org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
        {"org.gnome.system.proxy.http", "host", host},
        {"org.gnome.system.proxy.http", "port", port},
        {"org.gnome.system.proxy.https", "host", host},
        {"org.gnome.system.proxy.https", "port", port},
        {"org.gnome.system.proxy.socks", "host", host},
        {"org.gnome.system.proxy.socks", "port", socks_port},
        {"org.gnome.system.proxy", "mode", "manual"},
    };
  } else {
    // Hosts, ports and the ignore list stay as they are.
    steps = {{"org.gnome.system.proxy", "mode", "none"}};
  }

  SwitchOutcome outcome;
  std::lock_guard<std::mutex> lock(switching);
  for (const Step& step : steps) {
    std::string error_text;
    if (!run_step(step, error_text, outcome.failed_steps)) {
      // One write per line, so lines of concurrent callers never mix.
      std::cout << ("Proxy Error: " + error_text + "\n") << std::flush;
      outcome.run_error = error_text;
      return outcome;
    }
  }
  return outcome;
}

}  // namespace desktop
