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

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/constants.h"
#include "app/files.h"
#include "app/program.h"
#include "app/startup.h"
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

void set_buttons(bool connected) {
  run_on_ui([connected] {
    if (btn_general_proxy) btn_general_proxy->set_sensitive(!connected);
    if (btn_close_proxy) btn_close_proxy->set_sensitive(connected);
  });
}

// A button's action that fails leaves the window usable and says why on standard error.
template <typename F>
void report_failure(F&& action) {
  try {
    action();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
  }
}

bool read_autostart_choice() {
  try {
    return autostart_choice_ticked(app::read_whole_file(app::AUTOSTART_FILE));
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

bool autostart_choice_ticked(const std::string& content) { return app::trim(content) == "1"; }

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
  if (!std::filesystem::exists(app::CONFIG_FILE)) {
    show_info(text::get_text("app_title"), text::get_message("config_preparing"));
    return;
  }
  if (!core::manage_xray("start")) {
    show_error("Error", "Failed to start Xray core.");
    return;
  }
  desktop::set_linux_proxy(true);
  show_info("Information", text::get_message("vpn_setup_success"));
  set_buttons(true);
  core::proxy_state = 1;
  toggle_autostart();
}

void close_proxy() {
  desktop::set_linux_proxy(false);
  core::manage_xray("stop");
  show_info("Information", text::get_message("vpn_closed"));
  set_buttons(false);
  core::proxy_state = 0;
  toggle_autostart();
}

void on_closing() {
  if (core::proxy_state == 1) {
    desktop::set_linux_proxy(false);
    core::manage_xray("stop");
  }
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

void show_main_window(const std::string& code) {
  auto* w = new Gtk::Window();
  w->set_title(text::get_text("app_title"));
  w->set_default_size(300, 380);
  apply_icon(*w);
  w->signal_delete_event().connect([](GdkEventAny*) {
    service::end_lookup_retries();
    report_failure(on_closing);
    return true;  // still here: the close failed and the window stays open
  });

  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  w->add(*column);

  btn_general_proxy = switch_button(text::get_text("open_vpn"), 15);
  btn_general_proxy->signal_clicked().connect([] {
    service::end_lookup_retries();  // the user acts now; the autostart retries end
    report_failure(set_general_proxy);
  });
  column->pack_start(*btn_general_proxy, Gtk::PACK_SHRINK);

  btn_close_proxy = switch_button(text::get_text("close_vpn"), 5);
  btn_close_proxy->set_sensitive(false);
  btn_close_proxy->signal_clicked().connect([] {
    service::end_lookup_retries();
    report_failure(close_proxy);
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

  const auto& args = app::command_line;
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
