// Entry: the start-up sequence in order, and the one exit.
#include <gdk/gdk.h>
#include <glibmm/exceptionhandler.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/console.h"
#include "base/paths.h"
#include "base/process_end.h"
#include "base/program.h"
#include "connection/connection.h"
#include "core/xray.h"
#include "desktop/proxy.h"
#include "desktop/recovery.h"
#include "guard/demotion.h"
#include "guard/environment.h"
#include "guard/instance_lock.h"
#include "login/saved_login.h"
#include "service/region.h"
#include "service/watchdog.h"
#include "text/catalogue.h"
#include "ui/boxes.h"
#include "ui/dispatch.h"
#include "ui/first_frame.h"
#include "ui/icon.h"
#include "ui/indicator.h"
#include "ui/login_window.h"
#include "ui/main_window.h"
#include "ui/session_end.h"
#include "ui/update_progress.h"
#include "update/install.h"
#include "update/offer.h"

namespace {

// The boxes of the windows, for the folders below them.
base::Boxes window_boxes() {
  return {.info = ui::show_info, .error = ui::show_error, .question = ui::ask_yes_no};
}

// What the folders below the windows may ask of them before any window exists.
void install_boxes() {
  // The environment's boxes come before any window, so a hidden window owns them.
  guard::set_boxes({.warning =
                        [](const std::string& title, const std::string& text) {
                          return ui::show_owned_by_hidden_window(false, title, text);
                        },
                    .error =
                        [](const std::string& title, const std::string& text) {
                          return ui::show_owned_by_hidden_window(true, title, text);
                        }});
  core::set_boxes(window_boxes());
  // Posted calls refer to it until the process ends.
  static ui::UpdateProgress progress;
  update::set_update_ui(
      {window_boxes(), [] { progress.open(); },
       [](std::uint64_t received, std::uint64_t total) { progress.show(received, total); },
       [] { progress.close(); }, [] { return progress.cancelled(); }});
}

// What the connection and the account lookup show in the main window. The window lives
// until the process ends.
void install_main_window(ui::MainWindow* window) {
  service::set_region_display([window](const std::string& label_text) {
    ui::post_to_ui([window, label_text] { window->set_region_text(label_text); });
  });
  connection::set_windows({
      [window](const connection::View& view) {
        ui::post_to_ui([window, view] {
          window->show_view(view);
          ui::show_indicator_view(view);
        });
      },
      window_boxes(),
      [window] { return ui::run_on_ui([window] { return window->autostart_ticked(); }); },
  });
}

// A window's handler that threw: the reason on standard error, and the window stays usable.
// The windows' handlers have no try of their own; glibmm hands what they throw to this.
void report_handler_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    base::write_line(e.what(), base::Console::err);
  } catch (const Glib::Error& e) {
    base::write_line(e.what().raw(), base::Console::err);
  } catch (...) {
    base::write_line("unknown failure", base::Console::err);
  }
}

// A start that cannot read or make its own state: the reason on standard error, and in an
// error box where a display can be opened, as a start from the launcher has no terminal.
int refuse_start(const std::string& reason) {
  base::write_line(reason, base::Console::err);
  if (ui::ensure_toolkit()) {
    std::string text = text::get_message("start_failed");
    text = text == "start_failed" || text.find("{failure}") == std::string::npos
               ? "Tarnel VPN cannot start:\n" + reason
               : text::fill(text, "failure", reason);
    ui::show_owned_by_hidden_window(true, "Error", text);
  }
  return 1;
}

// The login window's line on a saved code that was not taken.
std::optional<std::string> saved_code_note(login::SavedCodeProblem problem) {
  switch (problem) {
    case login::SavedCodeProblem::none: return std::nullopt;
    case login::SavedCodeProblem::locked: return text::get_message("saved_code_locked");
    case login::SavedCodeProblem::not_text: return text::get_message("saved_code_not_text");
    case login::SavedCodeProblem::too_long:
      return text::fill(text::get_message("saved_code_too_long"), "limit",
                        std::to_string(login::MAX_CODE_CHARS));
  }
  return std::nullopt;
}

// The login window, unless auto-login applies; the accepted code, or nothing when the window
// was closed without a login. Throws when the saved login cannot be read. The window is built
// only when it will show: built unshown and destroyed, its code entry would still start the
// toolkit's input-method machinery (a thread pool and the compose table) for nothing.
std::optional<std::string> log_in() {
  const login::SavedLogin saved = login::read_saved_login();
  if (login::auto_login_applies(saved)) return saved.saved_uuid;
  ui::LoginWindow login;
  ui::after_first_frame(login, desktop::start_recovery);
  login.set_code(saved.saved_uuid);
  if (const std::optional<std::string> note = saved_code_note(saved.problem)) login.set_note(*note);
  return login.run(saved.auto_login_enabled);
}

// Workers may still run: the end runs no static destructor under them.
[[noreturn]] void end_now(int status) {
  update::discard_unfinished_download();
  base::flush_console();
  _exit(status);
}

// The one end of the process once the main window exists.
[[noreturn]] void end_process(ui::MainWindow& window) {
  window.hide();
  ui::set_box_owner(nullptr);
  gdk_display_flush(gdk_display_get_default());
  end_now(0);
}

// How long the session's end waits for a connect or disconnect under way, whose boxes answer
// at once by then: the settings step it is in, and the core's stop.
constexpr std::chrono::milliseconds SEQUENCE_WAIT =
    desktop::GSETTINGS_STEP_LIMIT + std::chrono::seconds(5);

// A logout or a lost display: the proxy must not outlive the program. Switched off and the
// core stopped as a close does, bounded by the settings step's time limit, then the end.
[[noreturn]] void end_session(int status) {
  // A second caller (the display lost during a signal's clean-up) waits here for the first,
  // which ends the process.
  static std::mutex ending;
  std::lock_guard<std::mutex> lock(ending);
  // An update's restart claimed first replaces the process image meanwhile; from here on no
  // exec happens.
  base::claim_session_end();
  ui::abandon_ui();
  const bool undone = connection::end_session(SEQUENCE_WAIT);
  end_now(undone ? status : 1);
}

void on_session_end(ui::SessionEnd how) {
  // A signal: off the UI thread, whose loop keeps turning so that the boxes under way can end.
  if (how == ui::SessionEnd::signal) {
    std::thread([] { end_session(0); }).detach();
    return;
  }
  end_session(1);  // the display is gone: the UI thread never turns again
}

// The start up to the first window: the paths, the demotion of a root start, the state
// directory, one instance, the environment and the display. The exit status when the start
// ends here; nothing when the program goes on to the login.
std::optional<int> prepare_start() {
  // The session-end signals may come blocked (an update's restart holds them for this start):
  // taken once the handlers are in place, or, on a start that ends before, as a fresh program
  // takes them.
  struct ReleaseHeldSignals {
    ~ReleaseHeldSignals() { base::release_session_signals(); }
  } release_on_return;
  // The paths first. The state directory is made only after the demotion: a root start that
  // keeps the user's HOME must leave nothing of root's there for the relaunch to trip on.
  try {
    base::init_paths();
  } catch (const std::exception& e) {
    base::write_line(e.what(), base::Console::err);
    return 1;
  }
  ui::check_icon_decoder();

  // As root, the program is replaced here by its relaunch as the desktop user, which must not
  // start with the signals held.
  if (geteuid() == 0) base::release_session_signals();
  if (guard::auto_demotion(base::program_path(), base::command_line) != guard::Demotion::not_root)
    return 1;
  try {
    base::create_state_directory();
  } catch (const std::exception& e) {
    text::load_language();  // the box's words; the catalogue is read later on the usual road
    return refuse_start(e.what());
  }
  if (guard::check_single_instance() == guard::InstanceCheck::already_running) return 0;
  // Only the instance holding the lock may judge the desktop proxy dead: a second start
  // must not switch off the proxy of the instance that runs. The check runs once the first
  // window is drawn; every switch of the proxy waits for it (and starts it if need be).
  desktop::expect_recovery();
  text::load_language();
  if (guard::check_environment() == guard::EnvironmentVerdict::failed) return 1;

  if (!ui::ensure_toolkit()) {
    base::write_line("Cannot open the display", base::Console::err);
    return 1;
  }
  ui::watch_session_end(on_session_end);
  // On the UI thread, whose handlers it serves: glibmm keeps the handlers per thread.
  Glib::add_exception_handler(&report_handler_exception);
  return std::nullopt;
}

// The main window and the workers behind it, until the process ends.
[[noreturn]] void run_main_window(const std::string& code, bool autostart_start) {
  if (autostart_start) connection::pending_autostart = true;
  ui::MainWindow window(autostart_start);
  ui::after_first_frame(window, desktop::start_recovery);  // nothing after a login window's
  install_main_window(&window);
  ui::start_indicator(window);
  std::thread(connection::lookup_worker, code).detach();
  std::thread(update::update_checker).detach();
  std::thread(service::connection_watchdog, connection::watchdog_io(code)).detach();
  ui::run_main_loop();
  end_process(window);
}

}  // namespace

int main(int argc, char** argv) {
  // One heap for every thread: the workers allocate little and seldom, and an arena of its
  // own per worker would keep about half a MiB of freed pages in an idle program.
  mallopt(M_ARENA_MAX, 1);
  std::setlocale(LC_ALL, "");
  base::command_line.assign(argv, argv + argc);
  install_boxes();
  if (const std::optional<int> status = prepare_start()) return *status;

  // Before the login, so that every end from here on (the login window's close included)
  // acts on a connection that an update's restart left running.
  connection::adopt_running_connection();
  std::optional<std::string> code;
  try {
    code = log_in();
  } catch (const std::exception& e) {
    const int status = refuse_start(e.what());
    return connection::close() ? status : 1;
  }
  // The login window was closed without a login: the close's clean-up, then the end.
  if (!code) return connection::close() ? 0 : 1;
  run_main_window(*code, argc > 1 && std::string(argv[1]) == "1");
}
