#include "ui/dispatch.h"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/build_settings.h"

namespace ui {

namespace {
std::atomic<bool> toolkit_ready{false};
std::atomic<bool> abandoned{false};
std::mutex ui_mutex;
std::thread::id ui_thread_id;
GMainContext* ui_context = nullptr;  // nullptr: the default main context

// GLib orders a source's attach before its dispatch with a lock that ThreadSanitizer cannot
// see (GLib is not built with it); told here, the hand-off of a posted function is not taken
// for a race between the thread that made it and the UI thread that runs it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void handed_over(void* fn) { __tsan_release(fn); }
void taken_over(void* fn) { __tsan_acquire(fn); }
#else
void handed_over(void*) {}
void taken_over(void*) {}
#endif
}  // namespace

bool ensure_toolkit() {
  if (toolkit_ready) return true;
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // The class part of WM_CLASS, named by the launcher's StartupWMClass so that the desktop
  // groups the windows under the launcher. Set after the toolkit's start, which sets its
  // own, and before any window exists.
  gdk_set_program_class(base::APP_ID);
  // A Wayland window is matched to its launcher by its application id, which the toolkit takes
  // from the program name: X11's class does not reach it.
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) g_set_prgname(base::APP_ID);
  Gtk::Main::init_gtkmm_internals();
  set_ui_thread();
  toolkit_ready = true;
  return true;
}

void abandon_ui() { abandoned = true; }

bool ui_abandoned() { return abandoned.load(); }

void set_ui_thread(GMainContext* context) {
  std::lock_guard<std::mutex> lock(ui_mutex);
  ui_thread_id = std::this_thread::get_id();
  ui_context = context;
}

bool on_ui_thread() {
  std::lock_guard<std::mutex> lock(ui_mutex);
  return ui_thread_id != std::thread::id() && std::this_thread::get_id() == ui_thread_id;
}

void post_to_ui(std::function<void()> fn) {
  GMainContext* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(ui_mutex);
    context = ui_context;
  }
  auto* boxed = new std::function<void()>(std::move(fn));
  // Attaching a source is safe from any thread; the destroy notify frees the function whether
  // or not it ran, which is what turns a dropped call into a broken promise for run_on_ui.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        taken_over(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed,
      [](gpointer data) {
        taken_over(data);
        delete static_cast<std::function<void()>*>(data);
      });
  handed_over(boxed);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace ui
