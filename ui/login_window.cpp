#include "ui/login_window.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/convert.h>
#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "base/constants.h"
#include "base/files.h"
#include "base/saved_login.h"
#include "base/utf8.h"
#include "text/catalogue.h"
#include "ui/boxes.h"
#include "ui/dispatch.h"
#include "ui/icon.h"

namespace ui {

namespace {

// UI thread only.
Gtk::Window* login_window = nullptr;
Gtk::Box* column = nullptr;
Gtk::Entry* entry_uuid = nullptr;
Gtk::CheckButton* chk_remember = nullptr;
// Set by an accepted login; the main window opens once the login loop has ended.
std::optional<std::string> accepted_code;

Gtk::Menu* entry_menu = nullptr;

bool popup(GdkEventButton* event) {
  if (event->type != GDK_BUTTON_PRESS || event->button != 3) return false;
  // The event carries the pointer's screen position (x_root, y_root).
  entry_menu->popup_at_pointer(reinterpret_cast<GdkEvent*>(event));
  return true;
}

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

// The code is kept as UTF-8 inside the program and stored in the locale's encoding.
std::string to_locale(const std::string& utf8) {
  try {
    return Glib::locale_from_utf8(utf8);
  } catch (const Glib::Error& e) {
    throw std::runtime_error(e.what().raw());  // glibmm's errors are not std::exceptions
  }
}

void do_login() {
  const std::string code = base::trim(entry_uuid->get_text());
  if (base::char_count(code) <= 5) {
    show_error("Error", text::get_message("invalid_code"));
    return;
  }
  try {
    base::write_whole_file(base::UUID_FILE, to_locale(code), 0600);
    if (chk_remember->get_active())
      base::write_whole_file(base::AUTO_LOGIN_FILE, "1", 0666);
    else
      base::remove_if_present(base::AUTO_LOGIN_FILE);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return;
  }
  accepted_code = code;
  login_window->hide();  // ends the login loop; run_login_window returns the code
}

}  // namespace

void create_context_menu(Gtk::Entry& entry) {
  entry_menu = Gtk::manage(new Gtk::Menu());
  entry_menu->attach_to_widget(entry);
  auto add = [&](const std::string& label, auto action) {
    auto* item = Gtk::manage(new Gtk::MenuItem(label));
    item->signal_activate().connect(action);
    entry_menu->append(*item);
  };
  add(text::get_text("copy"), [&entry] { copy_selection(entry); });
  add(text::get_text("paste"), [&entry] { entry.paste_clipboard(); });
  add(text::get_text("select_all"), [&entry] { select_all(entry); });
  entry_menu->show_all();

  // Before the entry's own handlers, so its built-in menu never shows.
  entry.signal_button_press_event().connect(&popup, false);
  // The Menu key and Shift+F10 show the same menu, under the entry, in place of the
  // toolkit's own; the first item is selected, as a menu opened from the keyboard should be.
  entry.signal_popup_menu().connect(
      [&entry] {
        entry_menu->popup_at_widget(&entry, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST,
                                    nullptr);
        entry_menu->select_first(false);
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

void build_login_window() {
  if (!ensure_toolkit()) {
    std::cerr << "Cannot open the display" << std::endl;
    std::exit(1);
  }
  login_window = new Gtk::Window();
  login_window->set_title(text::get_text("login_title"));
  login_window->set_default_size(300, 200);
  apply_icon(*login_window);

  column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  login_window->add(*column);

  auto* prompt = Gtk::manage(new Gtk::Label(text::get_text("login_prompt")));
  prompt->set_margin_top(10);
  prompt->set_margin_bottom(10);
  prompt->set_halign(Gtk::ALIGN_CENTER);
  column->pack_start(*prompt, Gtk::PACK_SHRINK);

  entry_uuid = Gtk::manage(new Gtk::Entry());
  entry_uuid->set_visibility(false);  // one mask character per character of the code
  entry_uuid->set_max_length(static_cast<int>(base::MAX_CODE_BYTES));  // no pasted megabytes
  entry_uuid->set_margin_top(5);
  entry_uuid->set_margin_bottom(5);
  entry_uuid->set_halign(Gtk::ALIGN_CENTER);
  column->pack_start(*entry_uuid, Gtk::PACK_SHRINK);
  create_context_menu(*entry_uuid);
}

void set_login_code(const std::string& code) {
  if (entry_uuid) entry_uuid->set_text(code);
}

void destroy_login_window() {
  delete login_window;
  login_window = nullptr;
  column = nullptr;
  entry_uuid = nullptr;
  entry_menu = nullptr;
}

std::optional<std::string> run_login_window(bool auto_login_enabled) {
  chk_remember = Gtk::manage(new Gtk::CheckButton(text::get_text("auto_login")));
  chk_remember->set_active(auto_login_enabled);
  chk_remember->set_halign(Gtk::ALIGN_CENTER);
  column->pack_start(*chk_remember, Gtk::PACK_SHRINK);

  auto* login = Gtk::manage(new Gtk::Button(text::get_text("login_button")));
  login->set_margin_top(10);
  login->set_margin_bottom(10);
  login->set_halign(Gtk::ALIGN_CENTER);
  login->signal_clicked().connect(&do_login);
  column->pack_start(*login, Gtk::PACK_SHRINK);

  // Closing the window (or an accepted login, which hides it) ends the loop.
  login_window->signal_delete_event().connect([](GdkEventAny*) {
    login_window->hide();
    return true;
  });
  login_window->signal_hide().connect([] { gtk_main_quit(); });
  set_box_owner(login_window);
  login_window->show_all();
  gtk_main();

  set_box_owner(nullptr);
  destroy_login_window();
  chk_remember = nullptr;
  return std::exchange(accepted_code, std::nullopt);
}

}  // namespace ui
