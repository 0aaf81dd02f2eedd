#include "ui/main_window.h"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <gtkmm/cssprovider.h>

#include "desktop/autostart.h"
#include "text/catalogue.h"
#include "ui/boxes.h"
#include "ui/dispatch.h"
#include "ui/icon.h"

namespace ui {

namespace {

void style_switch_button(Gtk::Button& b, const std::string& label, int margin_y) {
  b.set_label(label);
  b.set_margin_top(margin_y);
  b.set_margin_bottom(margin_y);
  b.set_margin_start(30);
  b.set_margin_end(30);
  // Extra room inside the button, above and below its label.
  if (Gtk::Widget* child = b.get_child()) {
    child->set_margin_top(5);
    child->set_margin_bottom(5);
  }
}

// A centred line that a long text cannot widen: it is cut with "…".
void style_cut_label(Gtk::Label& label, int margin_top, int margin_bottom) {
  label.set_margin_top(margin_top);
  label.set_margin_bottom(margin_bottom);
  label.set_halign(Gtk::ALIGN_CENTER);
  label.set_ellipsize(Pango::ELLIPSIZE_END);
  label.set_max_width_chars(30);
  label.set_justify(Gtk::JUSTIFY_CENTER);
}

void style_grey(Gtk::Label& label) {
  auto grey = Gtk::CssProvider::create();
  grey->load_from_data("label { color: gray; }");
  label.get_style_context()->add_provider(grey, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

MainWindow::MainWindow(bool minimised) {
  set_title(text::get_text("app_title"));
  set_default_size(300, 380);
  apply_icon(*this);
  add(column_);

  style_switch_button(connect_button_, text::get_text("open_vpn"), 15);
  // Each sequence runs on a worker, so that the window keeps drawing and answering meanwhile.
  connect_button_.signal_clicked().connect(
      [] { connection::run_in_background(connection::Action::connect); });
  column_.pack_start(connect_button_, Gtk::PACK_SHRINK);

  style_switch_button(disconnect_button_, text::get_text("close_vpn"), 5);
  disconnect_button_.signal_clicked().connect(
      [] { connection::run_in_background(connection::Action::disconnect); });
  column_.pack_start(disconnect_button_, Gtk::PACK_SHRINK);

  // How the connection works, in words; a long translation is cut, never widening the window.
  style_cut_label(status_label_, 5, 0);
  column_.pack_start(status_label_, Gtk::PACK_SHRINK);

  autostart_check_.set_label(text::get_text("autostart"));
  autostart_check_.set_margin_top(10);
  autostart_check_.set_margin_bottom(10);
  autostart_check_.set_halign(Gtk::ALIGN_CENTER);
  autostart_check_.set_active(desktop::read_autostart_choice());  // before the action is connected
  autostart_check_.signal_toggled().connect(
      sigc::mem_fun(*this, &MainWindow::on_autostart_toggled));
  column_.pack_start(autostart_check_, Gtk::PACK_SHRINK);

  // A long region from the server is cut with "…" rather than widening the window.
  region_label_.set_text(text::get_text("current_region") + ": ...");
  style_cut_label(region_label_, 15, 15);
  style_grey(region_label_);
  column_.pack_end(region_label_, Gtk::PACK_SHRINK);

  show_view(connection::view());
  set_box_owner(this);
  if (minimised) iconify();  // before the first show, so the window maps minimised
  show_all();
  // A Wayland window has no minimised first state: the request above is dropped there, as the
  // window had no surface yet, so it is made again now that it has one.
  if (minimised && GDK_IS_WAYLAND_DISPLAY(get_display()->gobj())) iconify();
}

void MainWindow::set_region_text(const std::string& label_text) {
  region_label_.set_text(label_text);
}

void MainWindow::show_view(const connection::View& view) {
  const bool idle = !view.busy && !view.closing;
  connect_button_.set_sensitive(idle && !view.connected);
  disconnect_button_.set_sensitive(idle && view.connected);
  status_label_.set_text(text::get_text(connection::status_text_key(view)));
}

bool MainWindow::autostart_ticked() const { return autostart_check_.get_active(); }

void MainWindow::on_autostart_toggled() {
  connection::choose_autostart(autostart_check_.get_active());
}

bool MainWindow::on_delete_event(GdkEventAny*) {
  connection::close_in_background([](bool may_end) {
    if (may_end) quit_main_loop();
  });
  return true;  // the window stays until the connection is undone
}

void run_main_loop() { gtk_main(); }

void quit_main_loop() {
  post_to_ui([] { gtk_main_quit(); });
}

}  // namespace ui
