// The login window, built in two stages around the saved-code decision.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/menu.h>
#include <gtkmm/window.h>

#include <memory>
#include <optional>
#include <string>

namespace ui {

class LoginWindow : public Gtk::Window {
 public:
  // Stage one: window, icon, prompt and code entry with its menu; not shown.
  LoginWindow();

  // Puts the saved code into the entry.
  void set_code(const std::string& code);

  // A line under the prompt: why the saved code was not taken.
  void set_note(const std::string& text);

  // Stage two: check box and button, then the event loop. Returns the accepted code, or
  // nothing when the window was closed without a login.
  std::optional<std::string> run(bool auto_login_enabled);

 protected:
  bool on_delete_event(GdkEventAny* event) override;

 private:
  void on_login();

  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label prompt_;
  Gtk::Label note_;
  Gtk::Entry code_entry_;
  std::unique_ptr<Gtk::Menu> code_menu_;  // built on its first showing
  Gtk::CheckButton remember_check_;
  Gtk::Button login_button_;
  // Set by an accepted login, which then ends the loop.
  std::optional<std::string> accepted_code_;
};

// Gives an entry the copy/paste/select-all pop-up menu (built into menu when it first shows) on
// the right button (and on the Menu key and Shift+F10), and Control-v (paste) and Control-a
// (select all).
void create_context_menu(Gtk::Entry& entry, std::unique_ptr<Gtk::Menu>& menu);

}  // namespace ui
