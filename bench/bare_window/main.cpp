// A bare gtkmm window with one label, set up the way the program sets up its windows
// (gtk_init, gtkmm internals, a top-level window, gtk_main), and nothing else.
#include <gtk/gtk.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  Gtk::Main::init_gtkmm_internals();
  Gtk::Window window;
  window.set_title(argc > 1 ? argv[1] : "bare window");
  window.set_default_size(300, 200);
  Gtk::Label label("bare window");
  window.add(label);
  window.signal_hide().connect([] { gtk_main_quit(); });
  window.show_all();
  gtk_main();
  return 0;
}
