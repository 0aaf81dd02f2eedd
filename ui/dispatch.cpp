#include "ui/dispatch.h"
#include "ui/shared_widgets.h"

#include <gtk/gtk.h>
#include <gtkmm/main.h>

#include <atomic>
#include <thread>

#include "app/build_settings.h"

namespace ui {

Gtk::Window* window = nullptr;
Gtk::Label* region_label = nullptr;

namespace {
std::atomic<bool> toolkit_ready{false};
std::thread::id ui_thread_id;
}  // namespace

bool ensure_toolkit() {
  if (toolkit_ready) return true;
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // The class part of WM_CLASS, named by the launcher's StartupWMClass so that the desktop
  // groups the windows under the launcher. Set after the toolkit's start, which sets its
  // own, and before any window exists.
  gdk_set_program_class(app::APP_ID);
  Gtk::Main::init_gtkmm_internals();
  ui_thread_id = std::this_thread::get_id();
  toolkit_ready = true;
  return true;
}

bool on_ui_thread() { return toolkit_ready && std::this_thread::get_id() == ui_thread_id; }

void post_to_ui(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  // The default main context is the UI thread's; g_idle_add is safe from any thread.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace ui
