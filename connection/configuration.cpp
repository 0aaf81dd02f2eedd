// What a new configuration or the watchdog's findings mean for the connection: the core
// restarted on new settings, the pending autostart connect, the lookup and its retries, and
// the repair of a core that died.
#include "base/console.h"
#include "connection/internal.h"
#include "core/xray.h"
#include "service/account.h"

namespace connection {

using namespace internal;

namespace {

void report_config_error(const std::string& what) { base::write_line("Config Error: " + what); }

}  // namespace

void config_written() {
  try {
    {
      // Re-checked under the state lock: a disconnect may come between here and the start.
      std::lock_guard<std::mutex> lock(state_lock);
      if (connected()) core::manage_xray(core::CoreAction::start);
    }
    if (pending_autostart.exchange(false)) connect();
  } catch (const std::exception& e) {
    report_config_error(e.what());
  } catch (...) {
    report_config_error("unknown failure");
  }
}

bool lookup(const std::string& code) {
  const std::uint64_t number = lookup_begins();
  const bool written = service::fetch_config_data(code);
  // Told before the pending connect below, which waits for a connect that waits for this.
  lookup_ended(number, written ? std::nullopt : service::lookup_failure());
  if (written) config_written();
  return written;
}

void lookup_worker(const std::string& code) {
  lookup_worker_runs(true);
  struct Ends {
    ~Ends() { lookup_worker_runs(false); }
  } ends;
  // At login the network often comes up after the desktop, and the server may be away at any
  // start: the lookup is asked again, with growing pauses, until it writes a configuration or
  // the window closes. A connect without a configuration asks at once.
  for (int retry = 0;; ++retry) {
    if (lookup(code)) return;
    if (!wait_before_retry(retry)) return;
  }
}

void repair_stopped_core() {
  try {
    std::lock_guard<std::mutex> lock(state_lock);
    if (connected() && !core::core_running()) core::manage_xray(core::CoreAction::start);
  } catch (...) {
    // Silent like the rest of the watchdog; the next cycles try again.
  }
}

void refresh(const std::string& code) {
  base::write_line("Watchdog: Refreshing config...");
  // A new configuration restarts the core itself; without one (the account server away) the
  // core that died is started again on the configuration already on disk.
  if (!lookup(code)) repair_stopped_core();
}

service::WatchdogIo watchdog_io(const std::string& code) {
  return service::WatchdogIo{
      [] { return connected() ? 1 : 0; },
      [] {
        core::bound_output();  // once a cycle while connected
        return service::probe();
      },
      [] { return service::direct_probe(); },
      [code] { refresh(code); },
      [](service::Finding finding) {
        switch (finding) {
          case service::Finding::answered: note_health(HealthEvent::probe_answered); break;
          case service::Finding::failing_network_up:
            note_health(HealthEvent::probes_failed_network_up);
            break;
          case service::Finding::failing_network_down:
            note_health(HealthEvent::probes_failed_network_down);
            break;
        }
      },
  };
}

}  // namespace connection
