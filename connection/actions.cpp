// The user's actions and the sequences they run: connect, disconnect, close, and the
// session's end.
#include <filesystem>
#include <optional>
#include <thread>

#include "base/console.h"
#include "base/paths.h"
#include "connection/internal.h"
#include "core/xray.h"
#include "desktop/autostart.h"
#include "desktop/recovery.h"
#include "service/account.h"
#include "text/catalogue.h"

namespace connection {

using namespace internal;

namespace {

// How long a connect without a configuration waits for the lookup it woke: that lookup's own
// time limit, and a margin for writing the configuration it brings.
constexpr std::chrono::milliseconds WOKEN_LOOKUP_WAIT =
    service::LOOKUP_TIME_LIMIT + std::chrono::seconds(5);

// Stops the core and records the state in one hold of the state lock.
void stop_core_disconnected() {
  std::lock_guard<std::mutex> lock(state_lock);
  core::manage_xray(core::CoreAction::stop);
  set_state(State::disconnected);
}

// One connect or disconnect: counted as running, alone under the switch lock, and after the
// check of a proxy left on by a program that died.
struct Sequence {
  Sequence() : lock(switch_lock) { desktop::wait_for_recovery(); }
  BusyScope running;
  std::lock_guard<std::timed_mutex> lock;
};

// The autostart entry and the choice file as the check box says; a failure is said on
// standard error and in a box, as the user may have no terminal. The connection stays as it is.
void apply_autostart_reporting(bool ticked) {
  try {
    desktop::apply_autostart(ticked);
  } catch (const std::exception& e) {
    base::write_line(e.what(), base::Console::err);
    error_box("Error", autostart_failure_text(e.what()));
  }
}

// The sequence's box, its success message or what failed, then the autostart entry, which
// follows the check box after every switch.
void conclude(const desktop::SwitchOutcome& outcome, const char* success_key,
              std::string (*failure_text)(const std::string&)) {
  const std::string failures = failures_of(outcome);
  if (failures.empty())
    info_box("Information", text::get_message(success_key));
  else
    error_box("Error", failure_text(failures));
  apply_autostart_reporting(autostart_ticked());
}

// A sequence that fails leaves the window usable and says why, on standard error and in a box.
void run_reporting(Action action) {
  try {
    if (action == Action::connect)
      connect();
    else
      disconnect();
  } catch (const std::exception& e) {
    base::write_line(e.what(), base::Console::err);
    error_box("Error", switch_failure_text(e.what()));
  }
}

}  // namespace

void connect() {
  const Sequence sequence;
  if (closed) return;  // the window is closing: nothing may be switched on any more
  if (!std::filesystem::exists(base::CONFIG_FILE)) {
    // The user wants it now: no pause before the next lookup, and its answer is the one to
    // act on. The lookup takes none of this folder's locks before it is told ended.
    const WokenLookup woken = retry_lookup_now_and_wait(WOKEN_LOOKUP_WAIT);
    if (close_requested) return;
    if (!std::filesystem::exists(base::CONFIG_FILE)) {
      info_box(text::get_text("app_title"), no_configuration_text(woken));
      return;
    }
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
  conclude(outcome, "vpn_setup_success", proxy_on_failure_text);
}

void disconnect() {
  const Sequence sequence;
  if (closed) return;
  const desktop::SwitchOutcome outcome = switch_desktop_proxy(false);
  // Disconnected before the box: a watchdog refresh meanwhile must not restart the core.
  stop_core_disconnected();
  conclude(outcome, "vpn_closed", switch_off_failure_text);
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
    base::write_line(e.what(), base::Console::err);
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
  end_lookup_retries();  // and a connect waiting for a lookup stops waiting
  desktop::refuse_switching_on(true);
  // A sequence under way ends after its current step, as its boxes answer at once by now; one
  // that still holds the lock after wait is overtaken: the process ends either way.
  std::unique_lock<std::timed_mutex> lock(switch_lock, wait);
  if (lock.owns_lock()) closed = true;
  // A connect under way may have started the core before its state changed. With nothing of
  // ours running, the proxy may still point at our ports (a switch-off that failed, the
  // start's own repair cut short): nobody would serve it.
  if (!connected() && !core::core_running()) {
    const std::optional<desktop::ProxySettings> settings = desktop::read_proxy_settings();
    if (!settings || !desktop::is_our_proxy(*settings)) return true;
  }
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

bool run_in_background(Action action) {
  if (!start_busy()) return false;
  std::thread([action] {
    run_reporting(action);
    change_busy(-1);
  }).detach();
  return true;
}

void close_in_background(std::function<void(bool may_end)> then) {
  end_lookup_retries();  // the window closes: no lookup is wanted any more
  if (!start_closing()) return;
  std::thread([then = std::move(then)] {
    const bool may_end = close();
    if (!may_end) end_closing();
    if (then) then(may_end);
  }).detach();
}

void choose_autostart(bool ticked) { apply_autostart_reporting(ticked); }

}  // namespace connection
