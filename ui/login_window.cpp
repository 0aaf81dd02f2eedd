#include "ui/login_window.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/menuitem.h>

#include <stdexcept>
#include <utility>

#include "base/utf8.h"
#include "login/saved_login.h"
#include "text/catalogue.h"
#include "ui/boxes.h"
#include "ui/icon.h"

namespace ui {

namespace {

// A widget that takes no input for the scope: a second click must not start a second login.
struct Insensitive {
  explicit Insensitive(Gtk::Widget& widget) : widget(widget) { widget.set_sensitive(false); }
  ~Insensitive() { widget.set_sensitive(true); }
  Insensitive(const Insensitive&) = delete;
  Insensitive& operator=(const Insensitive&) = delete;
  Gtk::Widget& widget;
};

void select_all(Gtk::Entry& entry) { entry.select_region(0, -1); }

// The toolkit copies nothing out of a masked entry, so the selection is put on the clipboard
// here. Selection bounds count characters, as Glib::ustring's substr does.
void copy_selection(Gtk::Entry& entry) {
  int start = 0;
  int end = 0;
  if (!entry.get_selection_bounds(start, end)) return;
  if (start > end) std::swap(start, end);
  const Glib::ustring text = entry.get_text();
  Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->set_text(text.substr(start, end - start));
}

// The menu itself, built on its first showing: a menu is a pop-up window of its own, which
// the start need not build before the login window shows.
Gtk::Menu& built_menu(Gtk::Entry& entry, std::unique_ptr<Gtk::Menu>& menu) {
  if (menu) return *menu;
  menu = std::make_unique<Gtk::Menu>();
  menu->attach_to_widget(entry);
  auto add = [&](const std::string& label, auto action) {
    auto* item = Gtk::manage(new Gtk::MenuItem(label));
    item->signal_activate().connect(action);
    menu->append(*item);
  };
  add(text::get_text("copy"), [&entry] { copy_selection(entry); });
  add(text::get_text("paste"), [&entry] { entry.paste_clipboard(); });
  add(text::get_text("select_all"), [&entry] { select_all(entry); });
  menu->show_all();
  return *menu;
}

}  // namespace

void create_context_menu(Gtk::Entry& entry, std::unique_ptr<Gtk::Menu>& menu) {
  // Before the entry's own handlers, so its built-in menu never shows.
  entry.signal_button_press_event().connect(
      [&entry, &menu](GdkEventButton* event) {
        if (event->type != GDK_BUTTON_PRESS || event->button != 3) return false;
        // The event carries the pointer's screen position (x_root, y_root).
        built_menu(entry, menu).popup_at_pointer(reinterpret_cast<GdkEvent*>(event));
        return true;
      },
      false);
  // The Menu key and Shift+F10 show the same menu, under the entry, in place of the
  // toolkit's own; the first item is selected, as a menu opened from the keyboard should be.
  entry.signal_popup_menu().connect(
      [&entry, &menu] {
        Gtk::Menu& shown = built_menu(entry, menu);
        shown.popup_at_widget(&entry, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
        shown.select_first(false);
        return true;
      },
      false);
  entry.signal_key_press_event().connect(
      [&entry](GdkEventKey* key) {
        if ((key->state & GDK_CONTROL_MASK) == 0) return false;
        if (key->keyval == GDK_KEY_v) {
          entry.paste_clipboard();
          return true;
        }
        if (key->keyval == GDK_KEY_a) {
          select_all(entry);
          return true;
        }
        return false;
      },
      false);
}

LoginWindow::LoginWindow() {
  set_title(text::get_text("login_title"));
  set_default_size(300, 200);
  apply_icon(*this);
  add(column_);

  prompt_.set_text(text::get_text("login_prompt"));
  prompt_.set_margin_top(10);
  prompt_.set_margin_bottom(10);
  prompt_.set_halign(Gtk::ALIGN_CENTER);
  column_.pack_start(prompt_, Gtk::PACK_SHRINK);

  code_entry_.set_visibility(false);  // one mask character per character of the code
  // The toolkit counts the entry's characters as login::code_length does.
  code_entry_.set_max_length(static_cast<int>(login::MAX_CODE_CHARS));
  code_entry_.set_margin_top(5);
  code_entry_.set_margin_bottom(5);
  code_entry_.set_halign(Gtk::ALIGN_CENTER);
  column_.pack_start(code_entry_, Gtk::PACK_SHRINK);
  create_context_menu(code_entry_, code_menu_);
}

void LoginWindow::set_code(const std::string& code) { code_entry_.set_text(code); }

void LoginWindow::set_note(const std::string& text) {
  note_.set_text(text);
  note_.set_line_wrap(true);
  note_.set_max_width_chars(40);
  note_.set_justify(Gtk::JUSTIFY_CENTER);
  note_.set_margin_start(10);
  note_.set_margin_end(10);
  note_.set_halign(Gtk::ALIGN_CENTER);
  column_.pack_start(note_, Gtk::PACK_SHRINK);
  column_.reorder_child(note_, 1);  // under the prompt, above the entry it speaks of
}

void LoginWindow::on_login() {
  const std::string code = base::trim(code_entry_.get_text());
  if (!login::code_accepted(code)) {
    show_error("Error", text::get_message("invalid_code"));
    return;
  }
  // The keyring's store (and a prompt of the desktop's before it) lets the window draw
  // meanwhile. A failed store is said by the exception handler, and the window stays.
  const Insensitive meanwhile(*this);
  login::save_login(code, remember_check_.get_active());
  accepted_code_ = code;
  hide();  // ends the login loop; run returns the code
}

bool LoginWindow::on_delete_event(GdkEventAny*) {
  hide();  // closing the window ends the loop without a code
  return true;
}

std::optional<std::string> LoginWindow::run(bool auto_login_enabled) {
  remember_check_.set_label(text::get_text("auto_login"));
  remember_check_.set_active(auto_login_enabled);
  remember_check_.set_halign(Gtk::ALIGN_CENTER);
  column_.pack_start(remember_check_, Gtk::PACK_SHRINK);

  login_button_.set_label(text::get_text("login_button"));
  login_button_.set_margin_top(10);
  login_button_.set_margin_bottom(10);
  login_button_.set_halign(Gtk::ALIGN_CENTER);
  login_button_.signal_clicked().connect(sigc::mem_fun(*this, &LoginWindow::on_login));
  column_.pack_start(login_button_, Gtk::PACK_SHRINK);

  signal_hide().connect([] { gtk_main_quit(); });
  set_box_owner(this);
  show_all();
  gtk_main();
  set_box_owner(nullptr);
  return std::exchange(accepted_code_, std::nullopt);
}

}  // namespace ui
