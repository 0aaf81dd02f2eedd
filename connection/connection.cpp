#include "connection/connection.h"

#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/console.h"
#include "base/constants.h"
#include "core/share_link.h"
#include "core/xray.h"
#include "desktop/autostart.h"
#include "desktop/notify.h"
#include "desktop/proxy.h"
#include "desktop/recovery.h"
#include "service/account.h"
#include "text/catalogue.h"

namespace connection {

namespace {

std::atomic<State> current{State::disconnected};

// One connect, disconnect or close at a time, on whatever thread it runs; never taken on the
// UI thread, whose loop must keep turning to show the boxes of the sequence that holds it.
// Timed, so that the end of the session can overtake a sequence that no longer moves.
std::timed_mutex switch_lock;
// Guards a state change together with the core stop or restart that goes with it, so that a
// restart after a new configuration never comes between a disconnect's stop and its state.
std::mutex state_lock;
// Set by a close under switch_lock: a connect that comes after it does nothing.
bool closed = false;
// Set as soon as a close is asked for: a connect under way ends after its current step,
// without its box.
std::atomic<bool> close_requested{false};

// Guards a change of health with the notice it gives, so that two changes never both give
// the same notice.
std::mutex health_mutex;
std::atomic<Health> current_health{Health::not_connected};

// Whether the desktop proxy points at the core as far as this run knows: set by a switch-on
// that went through, cleared by a switch-off. And whether this run ever switched it on, which
// tells what a failed switch-off can say.
std::atomic<bool> desktop_proxy_set{false};
std::atomic<bool> ever_switched_on{false};

std::mutex view_mutex;
Windows windows;
// Sequences running or started; guarded by view_mutex.
int busy = 0;
bool closing = false;

Windows installed() {
  std::lock_guard<std::mutex> lock(view_mutex);
  return windows;
}

View view_locked() {
  return View{current.load() == State::connected, busy > 0, closing, current_health.load(),
              desktop_proxy_set.load()};
}

void publish() {
  std::function<void(const View&)> show;
  View v;
  {
    std::lock_guard<std::mutex> lock(view_mutex);
    show = windows.show_view;
    v = view_locked();
  }
  if (show) show(v);
}

void tell(Notice notice) {
  const NoticeKeys keys = notice_keys(notice);
  if (!keys.summary) return;
  desktop::send_notification(text::get_text("app_title"), text::get_message(keys.summary),
                             text::get_message(keys.body));
}

void set_state(State s) {
  current = s;
  note_health(s == State::connected ? HealthEvent::connected : HealthEvent::disconnected);
}

void info_box(const std::string& title, const std::string& text) {
  if (auto box = installed().info_box) box(title, text);
}

void error_box(const std::string& title, const std::string& text) {
  if (auto box = installed().error_box) box(title, text);
}

// The autostart entry follows the check box after every switch.
void rewrite_autostart() {
  const auto ticked = installed().autostart_ticked;
  desktop::apply_autostart(ticked && ticked());
}

// Marks a sequence as running for its whole scope.
struct BusyScope {
  BusyScope() { change(+1); }
  ~BusyScope() { change(-1); }
  static void change(int by) {
    {
      std::lock_guard<std::mutex> lock(view_mutex);
      busy += by;
    }
    publish();
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};

std::string failures_of(const desktop::SwitchOutcome& outcome) {
  std::string failures;
  for (const std::string& failure : outcome.failures())
    failures += (failures.empty() ? "" : "\n") + failure;
  return failures;
}

// A catalogue text with "{failure}" filled in; the fallback when the catalogue lacks the key.
std::string failure_text(const char* key, const std::string& fallback,
                         const std::string& failures) {
  std::string text = text::get_message(key);
  if (text == key) text = fallback;
  // A translation that lost its placeholder still says what failed.
  if (text.find("{failure}") == std::string::npos) return text + "\n" + failures;
  return text::fill(text, "failure", failures);
}

void report_config_error(const std::string& what) { base::write_line("Config Error: " + what); }

// The desktop proxy switched: what this run now knows of it.
desktop::SwitchOutcome switch_desktop_proxy(bool on) {
  const desktop::SwitchOutcome outcome = desktop::set_linux_proxy(on);
  if (on) {
    desktop_proxy_set = outcome.ok();
    if (outcome.mode_switched) ever_switched_on = true;
  } else {
    desktop_proxy_set = false;
  }
  return outcome;
}

// The box's text for a switch-off that failed: what is known of the proxy's state.
std::string switch_off_failure_text(const std::string& failures) {
  return ever_switched_on ? proxy_off_failure_text(failures)
                          : proxy_maybe_on_failure_text(failures);
}

// The connect's box when no configuration exists yet: why not, once a lookup has failed.
std::string no_configuration_text() {
  const std::optional<std::string> failure = service::lookup_failure();
  if (!failure) return text::get_message("config_preparing");
  return failure_text("account_unreachable",
                      "The account server cannot be reached, so the connection settings are "
                      "not ready yet:\n{failure}\nTarnel VPN keeps trying; press Connect again "
                      "in a moment.",
                      *failure);
}

// Stops the core and records the state in one hold of the state lock.
void stop_core_disconnected() {
  std::lock_guard<std::mutex> lock(state_lock);
  core::manage_xray(core::CoreAction::stop);
  set_state(State::disconnected);
}

}  // namespace

State state() { return current.load(); }

Health health() { return current_health.load(); }

void note_health(HealthEvent event) {
  Notice notice = Notice::none;
  {
    std::lock_guard<std::mutex> lock(health_mutex);
    const Health before = current_health.load();
    const Health after = next_health(before, event);
    current_health = after;
    notice = notice_for(before, after);
  }
  publish();
  // On the caller's worker: the notification service may take its time to answer.
  if (notice != Notice::none) tell(notice);
}
bool connected() { return current.load() == State::connected; }

void set_windows(Windows w) {
  {
    std::lock_guard<std::mutex> lock(view_mutex);
    windows = std::move(w);
  }
  publish();
}

const char* status_text_key(const View& view) {
  if (view.connected && view.health == Health::working && !view.desktop_proxy_set)
    return "status_working_proxy_unset";
  return status_text_key(view.health);
}

View view() {
  std::lock_guard<std::mutex> lock(view_mutex);
  return view_locked();
}

std::string proxy_on_failure_text(const std::string& failures) {
  return failure_text("proxy_setup_failed",
                      "The VPN core is running, but the system proxy could not be set:\n"
                      "{failure}\nSet the proxy by hand: HTTP and HTTPS 127.0.0.1 port 1080, "
                      "SOCKS 127.0.0.1 port 10809.",
                      failures);
}

std::string proxy_maybe_on_failure_text(const std::string& failures) {
  return failure_text("proxy_off_failed_never_on",
                      "The system proxy could not be switched off:\n{failure}\nTarnel VPN did "
                      "not switch it on this time, but it may still be on from before. To check, "
                      "open Settings → Network → Network Proxy, or run: gsettings get "
                      "org.gnome.system.proxy mode",
                      failures);
}

std::string proxy_off_failure_text(const std::string& failures) {
  return failure_text("proxy_off_failed",
                      "The VPN core is stopped, but the system proxy could not be switched "
                      "off:\n{failure}\nUntil it is off, connections through the proxy fail. "
                      "Switch it off by hand: Settings → Network → Network Proxy → Disabled, "
                      "or run: gsettings set org.gnome.system.proxy mode none",
                      failures);
}

void connect() {
  BusyScope running;
  std::lock_guard<std::timed_mutex> lock(switch_lock);
  desktop::wait_for_recovery();
  if (closed) return;  // the window is closing: nothing may be switched on any more
  if (!std::filesystem::exists(base::CONFIG_FILE)) {
    service::retry_lookup_now();  // the user wants it now: no pause before the next lookup
    info_box(text::get_text("app_title"), no_configuration_text());
    return;
  }
  const core::StartOutcome core_start = core::start_xray();
  if (!core_start.running) {
    const std::string cause = core_start.cause.empty() ? "" : "\n" + core_start.cause;
    error_box("Error", "Failed to start Xray core." + cause);
    return;
  }
  // A close asked for meanwhile undoes what this connect did; it gets no box.
  if (close_requested) {
    set_state(State::connected);
    return;
  }
  // A close asked for meanwhile stops the switch after the step it is in.
  const desktop::SwitchOutcome outcome = switch_desktop_proxy(true);
  // Connected before the box, so that the status line says so while the box is open. The
  // core stays up either way, so a proxy set by hand works.
  set_state(State::connected);
  if (close_requested) return;
  const std::string failures = failures_of(outcome);
  if (failures.empty())
    info_box("Information", text::get_message("vpn_setup_success"));
  else
    error_box("Error", proxy_on_failure_text(failures));
  rewrite_autostart();
}

void disconnect() {
  BusyScope running;
  std::lock_guard<std::timed_mutex> lock(switch_lock);
  desktop::wait_for_recovery();
  if (closed) return;
  const desktop::SwitchOutcome outcome = switch_desktop_proxy(false);
  // Disconnected before the box: a watchdog refresh meanwhile must not restart the core.
  stop_core_disconnected();
  const std::string failures = failures_of(outcome);
  if (failures.empty())
    info_box("Information", text::get_message("vpn_closed"));
  else
    error_box("Error", switch_off_failure_text(failures));
  rewrite_autostart();
}

bool close() {
  close_requested = true;
  // A connect under way stops after the settings step it is in rather than run the rest.
  desktop::refuse_switching_on(true);
  // Waits for a running connect or disconnect, then undoes what it left.
  std::lock_guard<std::timed_mutex> lock(switch_lock);
  closed = true;
  if (!connected()) return true;
  const desktop::SwitchOutcome outcome = switch_desktop_proxy(false);
  try {
    // The state goes to disconnected with the stop, so a refresh cannot restart the core
    // before the process ends.
    stop_core_disconnected();
  } catch (const std::exception& e) {
    // The window stays open and usable.
    std::cerr << e.what() << std::endl;
    closed = false;
    close_requested = false;
    desktop::refuse_switching_on(false);
    return false;
  }
  const std::string failures = failures_of(outcome);
  if (!failures.empty()) error_box("Error", switch_off_failure_text(failures));
  return true;
}

bool end_session(std::chrono::milliseconds wait) {
  close_requested = true;
  desktop::refuse_switching_on(true);
  // A sequence under way ends after its current step, as its boxes answer at once by now; one
  // that still holds the lock after wait is overtaken: the process ends either way.
  std::unique_lock<std::timed_mutex> lock(switch_lock, wait);
  if (lock.owns_lock()) closed = true;
  // A connect under way may have started the core before its state changed.
  if (!connected() && !core::core_running()) return true;
  const desktop::SwitchOutcome outcome = switch_desktop_proxy(false);
  bool undone = true;
  try {
    stop_core_disconnected();
  } catch (const std::exception& e) {
    base::write_line(e.what(), base::Console::err);
    undone = false;
  }
  // Nobody is left to read a box.
  const std::string failures = failures_of(outcome);
  if (!failures.empty()) {
    base::write_line(switch_off_failure_text(failures), base::Console::err);
    undone = false;
  }
  return undone;
}

void close_in_background(std::function<void(bool may_end)> then) {
  {
    std::lock_guard<std::mutex> lock(view_mutex);
    if (closing) return;
    closing = true;
  }
  publish();
  std::thread([then = std::move(then)] {
    const bool may_end = close();
    if (!may_end) {
      {
        std::lock_guard<std::mutex> lock(view_mutex);
        closing = false;
      }
      publish();
    }
    if (then) then(may_end);
  }).detach();
}

bool run_in_background(Action action) {
  {
    std::lock_guard<std::mutex> lock(view_mutex);
    if (busy > 0 || closing) return false;
    ++busy;  // counted at once, so that a second click before the worker runs is refused
  }
  publish();
  std::thread([action] {
    // A sequence that fails leaves the window usable and says why on standard error.
    try {
      if (action == Action::connect)
        connect();
      else
        disconnect();
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
    }
    BusyScope::change(-1);
  }).detach();
  return true;
}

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
  if (!service::fetch_config_data(code)) return false;
  config_written();
  return true;
}

void lookup_worker(const std::string& code) {
  // At login the network often comes up after the desktop, and the server may be away at any
  // start: the lookup is asked again, with growing pauses, until it writes a configuration or
  // the window closes. A connect without a configuration asks at once.
  for (int retry = 0;; ++retry) {
    if (lookup(code)) return;
    if (!service::wait_before_retry(retry)) return;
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
      [] { return service::probe(); },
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
