// The bare gtkmm window every reference shows, set up the way the program sets up its windows
// (gtk_init, gtkmm internals, a top-level window with one label, gtk_main).
#pragma once

#include <gtk/gtk.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

namespace bare_window {

// False without a display.
inline bool init(int& argc, char**& argv) {
  if (!gtk_init_check(&argc, &argv)) return false;
  Gtk::Main::init_gtkmm_internals();
  return true;
}

// Shows the window titled title and runs until it is hidden.
inline void run(const char* title) {
  Gtk::Window window;
  window.set_title(title);
  window.set_default_size(300, 200);
  Gtk::Label label("bare window");
  window.add(label);
  window.signal_hide().connect([] { gtk_main_quit(); });
  window.show_all();
  gtk_main();
}

}  // namespace bare_window
