// The connection: its state, the user's actions and the sequences they run (connect,
// disconnect, close), the lookup's retries, and what a new configuration or the watchdog's
// findings mean for it. No toolkit: the windows observe it through functions installed at
// start-up, and make one call per user action.
//
// Its sources, one job each: state.cpp (the state, the health and the view), actions.cpp (the
// user's actions and the sequences they run), configuration.cpp (what a new configuration or
// the watchdog means), retry.cpp (the lookup's retry pauses), texts.cpp (the boxes' texts);
// internal.h is what they share.
//
// The order of the locks, the one rule every source of this folder and of core/ follows. Each
// lock is taken only under the ones listed before it, or alone:
// 0. The session end's lock (app/main.cpp): one session end at a time, held until the process
//    ends. On the UI thread when the display is lost, on a worker of its own for a signal.
//    Under it the process end's claim (base/process_end) waits for an update's exec to replace
//    the process image or fail, and then the switch lock and what follows are taken.
// 1. The switch lock: one connect, disconnect or close at a time. Never on the UI thread while
//    a window may need it: a sequence holding it waits for its boxes, which that thread shows.
//    Two callers take it on the UI thread all the same:
//    - the close that main runs when the login ends without the main window: no sequence can
//      run then (the buttons, the lookup worker and the watchdog come with the main window),
//      and its box runs in place on that thread;
//    - the session end when the display is lost (end_session, under lock 0): ui::abandon_ui
//      has made every box answer at once before, so that a sequence holding the lock ends its
//      current step without a box, and the wait for it is bounded.
// 2. The recovery lock (desktop/recovery): a connect or disconnect waits on it, under the
//    switch lock, for the start's check of a proxy left on, bounded by the check's settings
//    steps. The start and the check's worker take it alone; nothing is taken under it.
// 3. The state lock: a state change with the core's stop or restart that goes with it. Taken
//    under the switch lock, under lock 0 (a session end that overtook a sequence) or alone.
// 4. The core lock (core/xray): the core child. Taken inside the core's calls, under the locks
//    above or alone.
// 5. The provisioning lock (core/provision): the core's files. Taken under the core lock or
//    alone.
// 6. The desktop's switching lock (desktop/proxy): one switch of the desktop proxy at a time,
//    its settings steps bounded. Taken under the switch lock or alone (the recovery's check).
// 7. The notification lock (desktop/notify): one notification at a time, its bus call bounded.
//    Taken by note_health, under the switch or state lock (a state change) or alone.
// Only the switch lock may be held across a box, with one exception: a restart of the core by
// config_written or repair_stopped_core asks for the core's spawn-failure box (core::start_xray)
// under the state lock. The UI thread takes the state lock only where it takes the switch lock
// above, when no box is wanted or every box answers at once, so that box cannot hold it up.
// The remaining locks (the view's, the health's, the retries', each base::Installed's, the UI
// thread's record in ui/dispatch, the update's unfinished files in update/install) are leaves:
// taken under any of the above, and nothing is taken and nothing is called out while one is
// held (the retries' may be waited on, bounded).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/installed.h"
#include "connection/health.h"
#include "service/watchdog.h"

namespace connection {

enum class State { disconnected, connected };

// Connected or not; written only by the sequences (connect, disconnect, close), the session's
// end and the adoption of a running connection at the start.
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
  // The desktop proxy points at the core (its last switch-on went through).
  bool desktop_proxy_set = false;
};

// The status line's catalogue key (text::get_text): the health's, and while the connection
// works but the desktop proxy could not be set, a text of its own that says so.
const char* status_text_key(const View& view);

// What the sequences ask of the windows, installed once at start-up. Each may be empty (no
// window, as in tests). The boxes (info and error) are asked for on the sequences' workers, and
// on the UI thread by choose_autostart and by the close main runs after the login, where they
// run in place; each blocks until answered.
struct Windows {
  std::function<void(const View&)> show_view;  // called on any thread, may be called often
  base::Boxes boxes;
  std::function<bool()> autostart_ticked;  // the check box's value
};
void set_windows(Windows windows);

// The view as it stands.
View view();

// A sequence the buttons run. run_in_background starts it on a worker unless another runs or
// a close is under way (answers whether it started); the buttons call it on the UI thread.
// What the sequence throws is said on standard error and in an error box.
enum class Action { connect, disconnect };
bool run_in_background(Action action);

// Connect: without a configuration it wakes the lookup and waits for it, bounded; still
// without one, only an information box; otherwise the core, then the desktop proxy, the state,
// the box and the autostart entry. A core that does not start is said in an error box with
// its cause (after the core's own box when it could not be spawned at all), and the connect
// ends there; a desktop proxy that could not be set and a failed autostart rewrite are said in
// an error box, the connection staying up. What else fails (the stop of a core before the
// start) is thrown to the caller. Does nothing once a close has taken the switch lock; a close
// asked for while it runs ends it after its current step, without its box.
void connect();
// Disconnect: the desktop proxy off, the core stopped, the state, the box and the autostart
// entry. A desktop proxy that could not be switched off and a failed autostart rewrite are
// said in an error box; a core that could not be stopped is thrown to the caller.
void disconnect();
// Close: waits for a running sequence, then undoes the connection. True when the process may
// end, a desktop proxy that could not be switched off said in an error box; false when the
// core could not be stopped (said on standard error; the window stays).
bool close();
// The start, before anything can switch the desktop proxy: a core of ours still running as
// this process's child (an update replaced the program's image while connected) with the
// desktop proxy pointing at our ports is the connection, now this run's: connected, the proxy
// counted as set. Every other core started from the state directory is ended. True when the
// connection was adopted.
bool adopt_running_connection();

// The session ends (a logout's signal, the display gone): the close's clean-up without its
// boxes. It blocks, so its caller first sees to it that every box answers at once. Refuses
// every later switch-on; waits at most wait for a sequence under way, then overtakes it.
// When nothing is connected and no core of this process runs, it reads the desktop proxy and
// switches it off only when it points at our ports. True when the proxy is off and the core
// stopped (or nothing was on); failures are said on standard error.
bool end_session(std::chrono::milliseconds wait);
// The window is closing: ends the lookup's retries, then starts close() on a worker (once)
// and calls then(result) there when it is done.
void close_in_background(std::function<void(bool may_end)> then);

// The autostart check box was ticked or cleared: the entry is written or removed at once.
// When it cannot be, that is said on standard error and in an error box (shown in place when
// called on the UI thread), and nothing is thrown.
void choose_autostart(bool ticked);

// A configuration was written: the core restarts while connected, then the pending
// autostart connect runs once. What they throw becomes one "Config Error: " line; a core
// that cannot be spawned has shown the core's own box.
void config_written();

// The account lookup, then config_written() when it wrote a configuration.
bool lookup(const std::string& code);
// The lookup worker: the lookup, repeated with growing pauses until it writes a
// configuration or the retries are ended (the window closes).
void lookup_worker(const std::string& code);

// The pause before retry n (0 first): 5 s, 10 s, 20 s, then 60 s each.
std::chrono::seconds retry_pause(int retry);
// Waits retry_pause(retry) before the lookup's next try; false (at once, or as soon as it
// happens) once the retries are ended.
bool wait_before_retry(int retry);
// Ends the pause under way at once (or the next one, when none is): a connect found no
// configuration, so the retry is due now.
void retry_lookup_now();
// What became of the lookup that a connect woke.
struct WokenLookup {
  bool finished = false;               // it ended within the wait's bound
  std::optional<std::string> failure;  // why it wrote nothing; nothing when it wrote
};
// Ends the pause under way like retry_lookup_now, then waits at most bound for the end of a
// lookup that begins after this call. Unfinished at once when no lookup worker runs, and as
// soon as the retries are ended.
WokenLookup retry_lookup_now_and_wait(std::chrono::milliseconds bound);
// Ends the retries and any pause under way, for the rest of the process.
void end_lookup_retries();

// While connected and no core of this process runs: the core started again on the
// configuration on disk. Never throws; a core that cannot be spawned has shown the core's own
// box.
void repair_stopped_core();
// The watchdog's refresh: its line, the lookup, and the repair when nothing was written.
void refresh(const std::string& code);
// The watchdog's links to the network, the state, the refresh and the health.
service::WatchdogIo watchdog_io(const std::string& code);

// The error box's text when the desktop proxy could not be switched (on or off).
std::string proxy_on_failure_text(const std::string& failures);
std::string proxy_off_failure_text(const std::string& failures);
// The same when this run never switched the proxy on: it may still be on from before.
std::string proxy_maybe_on_failure_text(const std::string& failures);

}  // namespace connection
