#include "ui/main_window.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/constants.h"
#include "base/files.h"
#include "base/program.h"
#include "base/saved_login.h"
#include "base/utf8.h"
#include "core/share_link.h"
#include "core/xray.h"
#include "desktop/proxy.h"
#include "service/account.h"
#include "service/watchdog.h"
#include "text/catalogue.h"
#include "ui/autostart.h"
#include "ui/boxes.h"
#include "ui/dispatch.h"
#include "ui/icon.h"
#include "update/updater.h"

namespace ui {

namespace {

// UI thread only; they live until the process ends.
Gtk::Window* window = nullptr;
Gtk::Label* region_label = nullptr;
Gtk::Button* btn_general_proxy = nullptr;
Gtk::Button* btn_close_proxy = nullptr;
Gtk::CheckButton* chk_autostart = nullptr;
// Switching actions running or queued; while any runs, neither button takes a click.
int busy = 0;
// What the buttons show once nothing runs: connected or not.
bool shown_connected = false;
// A close has been asked for; the buttons stay insensitive unless it fails.
bool closing = false;

// One connect, disconnect or close at a time, on whatever thread it runs; never taken on the
// UI thread, whose loop must keep turning to show the boxes of the action that holds it.
std::mutex switch_lock;
// Set by a close under switch_lock: a connect that comes after it does nothing.
std::atomic<bool> closed{false};

void apply_buttons() {
  const bool idle = busy == 0 && !closing;
  if (btn_general_proxy) btn_general_proxy->set_sensitive(idle && !shown_connected);
  if (btn_close_proxy) btn_close_proxy->set_sensitive(idle && shown_connected);
}

void set_buttons(bool connected) {
  run_on_ui([connected] {
    shown_connected = connected;
    apply_buttons();
  });
}

// Marks a switching action as running for its whole scope. Posted without waiting: the
// queued calls run in the order they were posted.
struct BusyScope {
  BusyScope() {
    post_to_ui([] {
      ++busy;
      apply_buttons();
    });
  }
  ~BusyScope() {
    post_to_ui([] {
      --busy;
      apply_buttons();
    });
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};

// A button's action that fails leaves the window usable and says why on standard error.
template <typename F>
void report_failure(F&& action) {
  try {
    action();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
  }
}

// A button's action runs on a worker so that the window keeps drawing and answering while
// pkill, gsettings and the core's life check run. The click is refused while another
// action runs or a close is under way.
void run_on_worker(void (*action)()) {
  if (busy > 0 || closing) return;
  ++busy;
  apply_buttons();
  std::thread([action] {
    report_failure(action);
    post_to_ui([] {
      --busy;
      apply_buttons();
    });
  }).detach();
}

// The error box's text when the desktop proxy could not be switched on.
std::string proxy_failure_text(const std::vector<std::string>& failed_steps) {
  std::string failures;
  for (const std::string& step : failed_steps) failures += (failures.empty() ? "" : "\n") + step;
  std::string text = text::get_message("proxy_setup_failed");
  if (text == "proxy_setup_failed")  // a catalogue without the key
    text =
        "The VPN core is running, but the system proxy could not be set:\n{failure}\n"
        "Set the proxy by hand: HTTP and HTTPS 127.0.0.1 port 1080, SOCKS 127.0.0.1 port "
        "10809.";
  // A catalogue text without the placeholder still shows what failed, below it.
  if (text.find("{failure}") == std::string::npos) return text + "\n" + failures;
  return text::fill(text, "failure", failures);
}

// Hides the window and ends the process, on the UI thread once a close has undone the
// connection.
void end_process() {
  if (window) {
    window->hide();
    set_box_owner(nullptr);
    window = nullptr;
    region_label = nullptr;
    gdk_display_flush(gdk_display_get_default());
  }
  update::discard_unfinished_download();
  // Workers may still run: end without running static destructors under them.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(0);
}

bool read_autostart_choice() {
  try {
    return autostart_choice_ticked(base::read_whole_file(base::AUTOSTART_FILE));
  } catch (const std::exception&) {
    return false;  // absent or unreadable: unticked
  }
}

Gtk::Button* switch_button(const std::string& label, int margin_y) {
  auto* b = Gtk::manage(new Gtk::Button(label));
  b->set_margin_top(margin_y);
  b->set_margin_bottom(margin_y);
  b->set_margin_start(30);
  b->set_margin_end(30);
  // Extra room inside the button, above and below its label.
  if (Gtk::Widget* child = b->get_child()) {
    child->set_margin_top(5);
    child->set_margin_bottom(5);
  }
  return b;
}

}  // namespace

bool autostart_choice_ticked(const std::string& content) { return base::trim(content) == "1"; }

bool autostart_checked() {
  return run_on_ui([] { return chk_autostart != nullptr && chk_autostart->get_active(); });
}

// Beside the check box it reads, so the autostart file rules link without the window.
void toggle_autostart() { apply_autostart(autostart_checked()); }

void set_region_text(const std::string& label_text) {
  if (!window || !region_label) return;  // the main window is not (or no longer) open
  region_label->set_text(label_text);
}

void set_general_proxy() {
  BusyScope running;
  std::lock_guard<std::mutex> lock(switch_lock);
  if (closed) return;  // the window is closing: nothing may be switched on any more
  if (!std::filesystem::exists(base::CONFIG_FILE)) {
    show_info(text::get_text("app_title"), text::get_message("config_preparing"));
    return;
  }
  if (!core::manage_xray("start")) {
    show_error("Error", "Failed to start Xray core.");
    return;
  }
  const desktop::SwitchOutcome outcome = desktop::set_linux_proxy(true);
  // The core stays up either way, so a proxy set by hand works.
  if (outcome.failed_steps.empty())
    show_info("Information", text::get_message("vpn_setup_success"));
  else
    show_error("Error", proxy_failure_text(outcome.failed_steps));
  set_buttons(true);
  core::proxy_state = 1;
  toggle_autostart();
}

void close_proxy() {
  BusyScope running;
  std::lock_guard<std::mutex> lock(switch_lock);
  if (closed) return;
  desktop::set_linux_proxy(false);
  // Disconnected before the box: a watchdog refresh meanwhile must not restart the core.
  core::stop_disconnected();
  show_info("Information", text::get_message("vpn_closed"));
  set_buttons(false);
  toggle_autostart();
}

void on_closing() {
  if (closing) return;
  closing = true;
  apply_buttons();
  std::thread([] {
    try {
      // Waits for a connect or disconnect that is running, then undoes what it left.
      std::lock_guard<std::mutex> lock(switch_lock);
      closed = true;
      if (core::proxy_state == 1) {
        desktop::set_linux_proxy(false);
        try {
          // The state goes to 0 with the stop, so a refresh cannot restart the core
          // before the process ends.
          core::stop_disconnected();
        } catch (...) {
          closed = false;
          throw;
        }
      }
    } catch (const std::exception& e) {
      // The window stays open and usable.
      std::cerr << e.what() << std::endl;
      post_to_ui([] {
        closing = false;
        apply_buttons();
      });
      return;
    }
    post_to_ui(end_process);
  }).detach();
}

void show_main_window(const std::string& code) {
  auto* w = new Gtk::Window();
  w->set_title(text::get_text("app_title"));
  w->set_default_size(300, 380);
  apply_icon(*w);
  w->signal_delete_event().connect([](GdkEventAny*) {
    service::end_lookup_retries();  // the user acts now; the autostart retries end
    on_closing();
    return true;  // the close ends the process itself once the connection is undone
  });

  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  w->add(*column);

  btn_general_proxy = switch_button(text::get_text("open_vpn"), 15);
  btn_general_proxy->signal_clicked().connect([] {
    service::end_lookup_retries();
    run_on_worker(set_general_proxy);
  });
  column->pack_start(*btn_general_proxy, Gtk::PACK_SHRINK);

  btn_close_proxy = switch_button(text::get_text("close_vpn"), 5);
  btn_close_proxy->set_sensitive(false);
  btn_close_proxy->signal_clicked().connect([] {
    service::end_lookup_retries();
    run_on_worker(close_proxy);
  });
  column->pack_start(*btn_close_proxy, Gtk::PACK_SHRINK);

  chk_autostart = Gtk::manage(new Gtk::CheckButton(text::get_text("autostart")));
  chk_autostart->set_margin_top(10);
  chk_autostart->set_margin_bottom(10);
  chk_autostart->set_halign(Gtk::ALIGN_CENTER);
  chk_autostart->set_active(read_autostart_choice());  // before the action is connected
  chk_autostart->signal_toggled().connect([] { report_failure(toggle_autostart); });
  column->pack_start(*chk_autostart, Gtk::PACK_SHRINK);

  auto* label = Gtk::manage(new Gtk::Label(text::get_text("current_region") + ": ..."));
  label->set_margin_top(15);
  label->set_margin_bottom(15);
  label->set_halign(Gtk::ALIGN_CENTER);
  // A long region from the server is cut with "…" rather than widening the window.
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  label->set_max_width_chars(30);
  label->set_justify(Gtk::JUSTIFY_CENTER);
  auto grey = Gtk::CssProvider::create();
  grey->load_from_data("label { color: gray; }");
  label->get_style_context()->add_provider(grey, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  column->pack_end(*label, Gtk::PACK_SHRINK);

  window = w;
  region_label = label;
  set_box_owner(w);

  const auto& args = base::command_line;
  if (args.size() > 1 && args[1] == "1") {
    core::pending_autostart = true;
    w->iconify();  // before the first show, so the window maps minimised
  }
  w->show_all();

  std::thread(service::account_lookup_worker, code).detach();
  std::thread(update::update_checker).detach();
  std::thread(service::connection_watchdog, code).detach();

  gtk_main();
  // Only the close handler ends the loop's work; should the loop return, end the same way.
  std::cout.flush();
  std::cerr.flush();
  _exit(0);
}

}  // namespace ui
