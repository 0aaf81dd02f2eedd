// The connection: its state, connect, disconnect and close, and what a new configuration or
// the watchdog's findings mean for it. No toolkit: the windows observe it through functions
// installed at start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "connection/health.h"
#include "service/watchdog.h"

namespace connection {

enum class State { disconnected, connected };

// Connected or not; written only by connect, disconnect and close.
State state();
bool connected();

// How well the connection works: set by connect and disconnect, then by the watchdog's
// findings. A change away from working, and the way back, is told through a desktop
// notification (nothing when the desktop has no notification service).
Health health();
void note_health(HealthEvent event);

// A connect is due as soon as a configuration has been written: set on a start by the
// autostart entry, cleared with exchange(false) by the one that runs it.
inline std::atomic<bool> pending_autostart{false};

// What the windows show of the connection: the state the buttons offer, whether a sequence
// runs (no button takes a click meanwhile) and whether a close is under way.
struct View {
  bool connected = false;
  bool busy = false;
  bool closing = false;
  Health health = Health::not_connected;
};

// What the sequences ask of the windows, installed once at start-up. Each may be empty (no
// window, as in tests). The boxes block until acknowledged and are called on a worker.
struct Windows {
  std::function<void(const View&)> show_view;  // called on any thread, may be called often
  std::function<void(const std::string& title, const std::string& text)> info_box;
  std::function<void(const std::string& title, const std::string& text)> error_box;
  std::function<bool()> autostart_ticked;  // the check box's value
};
void set_windows(Windows windows);

// The view as it stands.
View view();

// A sequence the buttons run. run_in_background starts it on a worker unless another runs or
// a close is under way (answers whether it started); the buttons call it on the UI thread.
enum class Action { connect, disconnect };
bool run_in_background(Action action);

// Connect: without a configuration only an information box; otherwise the core, then the
// desktop proxy, the box, the state and the autostart entry. A failed core start or autostart
// rewrite is thrown to the caller. Does nothing once a close has started.
void connect();
// Disconnect: the desktop proxy off, the core stopped, its box, the state and the autostart
// entry. Failures are thrown like connect's.
void disconnect();
// Close: waits for a running sequence, then undoes the connection. True when the process may
// end; false when the core could not be stopped (said on standard error; the window stays).
bool close();
// The session ends (a logout's signal, the display gone): the close's clean-up without its
// boxes. It blocks, so its caller first sees to it that every box answers at once. Refuses
// every later switch-on; waits at most wait for a sequence under way, then overtakes it.
// When nothing is connected and no core of this process runs it returns at once, touching no
// setting. True when the proxy is off and the core stopped (or nothing was on); failures are
// said on standard error.
bool end_session(std::chrono::milliseconds wait);
// Starts close() on a worker (once) and calls then(result) there when it is done.
void close_in_background(std::function<void(bool may_end)> then);

// A configuration was written: the core restarts while connected, then the pending
// autostart connect runs once. Failures become one "Config Error: " line.
void config_written();

// The account lookup, then config_written() when it wrote a configuration.
bool lookup(const std::string& code);
// The lookup worker: the lookup, repeated while a pending autostart connect waits for a
// configuration and the user has not acted.
void lookup_worker(const std::string& code);

// While connected and no core of this process runs: the core started again on the
// configuration on disk. Never throws.
void repair_stopped_core();
// The watchdog's refresh: its line, the lookup, and the repair when nothing was written.
void refresh(const std::string& code);
// The watchdog's links to the network, the state, the refresh and the health.
service::WatchdogIo watchdog_io(const std::string& code);

// The error box's text when the desktop proxy could not be switched (on or off).
std::string proxy_on_failure_text(const std::string& failures);
std::string proxy_off_failure_text(const std::string& failures);

}  // namespace connection
