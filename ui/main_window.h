// The main window: the connection switch, the autostart check box and the region.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <string>

#include "connection/connection.h"

namespace ui {

class MainWindow : public Gtk::Window {
 public:
  // Built and shown; minimised before the first show on a start by the autostart entry.
  explicit MainWindow(bool minimised);

  // UI thread only.
  void set_region_text(const std::string& label_text);
  void show_view(const connection::View& view);
  bool autostart_ticked() const;

 protected:
  // Starts the close; the process ends once the connection is undone.
  bool on_delete_event(GdkEventAny* event) override;

 private:
  void on_autostart_toggled();

  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Button connect_button_;
  Gtk::Button disconnect_button_;
  Gtk::Label status_label_;
  Gtk::CheckButton autostart_check_;
  Gtk::Label region_label_;
};

// Runs the toolkit's loop until quit_main_loop() ends it.
void run_main_loop();
// Ends run_main_loop(); any thread.
void quit_main_loop();

}  // namespace ui
