// What the connection's sources share: its locks and flags, the calls into the installed
// windows, and the desktop proxy as this run knows it. Private to connection/; the order of
// the locks is in connection.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "connection/connection.h"
#include "desktop/proxy.h"

namespace connection::internal {

// One connect, disconnect or close at a time.
extern std::timed_mutex switch_lock;
// A state change together with the core stop or restart that goes with it.
extern std::mutex state_lock;
// Set under switch_lock by a close or the session's end: a connect that comes after it does
// nothing.
extern bool closed;
// Set as soon as a close is asked for: a connect under way ends after its current step,
// without its box.
extern std::atomic<bool> close_requested;

// Records the state and the health event that goes with it.
void set_state(State s);

// The windows' calls; each does nothing when the windows installed none.
void publish();
void info_box(const std::string& title, const std::string& text);
void error_box(const std::string& title, const std::string& text);
bool autostart_ticked();

// Sequences running or started: counted while one runs, and ones not yet on their worker.
void change_busy(int by);
// Counts a sequence about to start on a worker; false while another runs or a close is under
// way. Counted at once, so that a second click before the worker runs is refused.
bool start_busy();
// Claims the one close; false when one is under way already.
bool start_closing();
// A close that could not stop the core: the window is usable again.
void end_closing();
// Marks a sequence as running for its whole scope.
struct BusyScope {
  BusyScope() { change_busy(+1); }
  ~BusyScope() { change_busy(-1); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};

// Switches the desktop proxy and records what this run now knows of it.
desktop::SwitchOutcome switch_desktop_proxy(bool on);
// Whether this run ever switched the desktop proxy on.
bool ever_switched_on();

// The switch's failures, one per line; empty when it went through.
std::string failures_of(const desktop::SwitchOutcome& outcome);
// The box's text for a failed switch-off: what is known of the proxy's state.
std::string switch_off_failure_text(const std::string& failures);
// The error boxes' texts when a connect or disconnect could not run to its end (the core's
// start or stop, its files), and when the autostart entry could not be written or removed.
std::string switch_failure_text(const std::string& failure);
std::string autostart_failure_text(const std::string& failure);
// The connect's box when no configuration exists yet: why not, when the lookup it woke failed;
// that the settings are being prepared otherwise.
std::string no_configuration_text(const WokenLookup& woken);

// A lookup begins: its number, for lookup_ended.
std::uint64_t lookup_begins();
// The lookup of that number ended, with the reason it wrote nothing (nothing when it wrote).
void lookup_ended(std::uint64_t number, std::optional<std::string> failure);
// Whether the lookup worker runs, so that a connect waits only for a lookup that will come.
void lookup_worker_runs(bool runs);

}  // namespace connection::internal
