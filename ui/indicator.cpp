#include "ui/indicator.h"

#include <gio/gio.h>
#include <glib.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/separatormenuitem.h>
#include <libayatana-appindicator/app-indicator.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "base/build_settings.h"
#include "base/console.h"
#include "base/library.h"
#include "base/paths.h"
#include "text/catalogue.h"
#include "ui/main_window.h"

// Xlib's macros clash with the C++ toolkit's headers, so it comes after them.
#include <gdk/gdkx.h>

namespace ui {

namespace {

constexpr const char WATCHER_NAME[] = "org.kde.StatusNotifierWatcher";
constexpr const char LIBRARY[] = "libayatana-appindicator3.so.1";

// The indicator library (with dbusmenu under it) is loaded only once a watcher appears, so a
// desktop that shows no indicators pays nothing for it. Loaded once, never unloaded: it
// registers types with GObject.
struct AppIndicatorLibrary {
  decltype(&app_indicator_new) create;
  decltype(&app_indicator_set_status) set_status;
  decltype(&app_indicator_set_title) set_title;
  decltype(&app_indicator_set_icon_theme_path) set_icon_theme_path;
  decltype(&app_indicator_set_icon_full) set_icon;
  decltype(&app_indicator_set_label) set_label;
  decltype(&app_indicator_set_menu) set_menu;
};

AppIndicatorLibrary load_indicator_library() {
  const base::Library library(LIBRARY);
  AppIndicatorLibrary lib{};
  library.find("app_indicator_new", lib.create);
  library.find("app_indicator_set_status", lib.set_status);
  library.find("app_indicator_set_title", lib.set_title);
  library.find("app_indicator_set_icon_theme_path", lib.set_icon_theme_path);
  library.find("app_indicator_set_icon_full", lib.set_icon);
  library.find("app_indicator_set_label", lib.set_label);
  library.find("app_indicator_set_menu", lib.set_menu);
  return lib;
}

// The icon's name for the status line's three states.
std::string icon_name(const connection::View& view) {
  const char* state = "disconnected";
  switch (view.health) {
    case connection::Health::not_connected: state = "disconnected"; break;
    case connection::Health::working: state = "connected"; break;
    case connection::Health::repairing:
    case connection::Health::no_network: state = "lost"; break;
  }
  return std::string(base::APP_ID) + "-" + state + "-symbolic";
}

// Brings the window forward at the user's request from the top bar. On X11 the request carries
// the server's time, which the window manager takes as the user's (the menu's activation
// carries no event of its own). On Wayland the compositor keeps a minimised window minimised
// whatever its client asks, but maps a window shown again unminimised and in front; the window
// that already has the focus is left as it is.
void bring_back(MainWindow& window) {
  const Glib::RefPtr<Gdk::Window> gdk_window = window.get_window();
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window->gobj())) {
    window.deiconify();
    window.present(gdk_x11_get_server_time(gdk_window->gobj()));
    return;
  }
  if (window.is_active()) return;
  window.hide();
  window.present();
}

// What the indicator holds. It lives until the process ends, as the main window does.
struct Indicator {
  AppIndicatorLibrary lib;
  AppIndicator* handle = nullptr;
  Gtk::Menu menu;
  Gtk::MenuItem status_item;
  Gtk::SeparatorMenuItem above_switch;
  Gtk::MenuItem connect_item;
  Gtk::MenuItem disconnect_item;
  Gtk::SeparatorMenuItem below_switch;
  Gtk::MenuItem show_item;
  Gtk::MenuItem quit_item;
};

MainWindow* main_window = nullptr;
Indicator* indicator = nullptr;
connection::View last_view;
bool load_failed = false;

void apply_view(Indicator& ind, const connection::View& view) {
  const std::string status = text::get_text(connection::status_text_key(view));
  ind.lib.set_icon(ind.handle, icon_name(view).c_str(), status.c_str());
  ind.lib.set_label(ind.handle, status.c_str(), nullptr);
  ind.status_item.set_label(status);
  // Sensitive exactly as the window's buttons are.
  const bool idle = !view.busy && !view.closing;
  ind.connect_item.set_sensitive(idle && !view.connected);
  ind.disconnect_item.set_sensitive(idle && view.connected);
}

void build_menu(Indicator& ind, MainWindow& window) {
  ind.status_item.set_sensitive(false);  // a line to read, not to click
  ind.connect_item.set_label(text::get_text("open_vpn"));
  ind.connect_item.signal_activate().connect(
      [] { connection::run_in_background(connection::Action::connect); });
  ind.disconnect_item.set_label(text::get_text("close_vpn"));
  ind.disconnect_item.signal_activate().connect(
      [] { connection::run_in_background(connection::Action::disconnect); });
  ind.show_item.set_label(text::get_text("indicator_show_window"));
  ind.show_item.signal_activate().connect([&window] { bring_back(window); });
  // The window's own close road: disconnects when connected, then ends.
  ind.quit_item.set_label(text::get_text("indicator_quit"));
  ind.quit_item.signal_activate().connect([&window] { window.close(); });
  for (Gtk::MenuItem* item :
       {&ind.status_item, static_cast<Gtk::MenuItem*>(&ind.above_switch), &ind.connect_item,
        &ind.disconnect_item, static_cast<Gtk::MenuItem*>(&ind.below_switch), &ind.show_item,
        &ind.quit_item})
    ind.menu.append(*item);
  ind.menu.show_all();
}

// The build tree keeps the icons beside the program; an install puts them into the desktop's
// icon theme, where the top bar finds them without a path.
void point_at_own_icons(Indicator& ind) {
  const std::string icons = base::resource_path("icons");
  if (g_file_test(icons.c_str(), G_FILE_TEST_IS_DIR))
    ind.lib.set_icon_theme_path(ind.handle, icons.c_str());
}

// A watcher owns its name: the first one brings the indicator. The library itself registers
// the indicator again with every later watcher, and keeps it while none is there.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  if (indicator || load_failed || !main_window) return;
  AppIndicatorLibrary lib;
  try {
    lib = load_indicator_library();
  } catch (const std::exception& e) {
    // The program works as well without it, as on a desktop without indicators.
    load_failed = true;
    base::write_line(e.what(), base::Console::err);
    return;
  }
  auto* ind = new Indicator;  // lives until the process ends, like the window
  ind->lib = lib;
  ind->handle = lib.create(base::APP_ID, icon_name(last_view).c_str(),
                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  lib.set_title(ind->handle, text::get_text("app_title").c_str());
  point_at_own_icons(*ind);
  build_menu(*ind, *main_window);
  lib.set_menu(ind->handle, GTK_MENU(ind->menu.gobj()));
  apply_view(*ind, last_view);
  lib.set_status(ind->handle, APP_INDICATOR_STATUS_ACTIVE);
  indicator = ind;
}

}  // namespace

void start_indicator(MainWindow& window) {
  main_window = &window;
  last_view = connection::view();
  // Without a session bus the watch reports the name absent, and nothing is shown.
  g_bus_watch_name(G_BUS_TYPE_SESSION, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                   &on_watcher_appeared, nullptr, nullptr, nullptr);
}

void show_indicator_view(const connection::View& view) {
  last_view = view;
  if (indicator) apply_view(*indicator, view);
}

}  // namespace ui
