// The login window, built in two stages around the saved-code decision.
#pragma once

#include <optional>
#include <string>

namespace Gtk {
class Entry;
}

namespace ui {

// Stage one: window, icon, prompt and code entry with its menu; not shown.
void build_login_window();
// Puts the saved code into the entry.
void set_login_code(const std::string& code);
// Destroys the never-shown window (auto-login).
void destroy_login_window();
// Stage two: check box and button, then the event loop. Returns the accepted code, or
// nothing when the window was closed without a login.
std::optional<std::string> run_login_window(bool auto_login_enabled);

// Gives an entry the copy/paste/select-all pop-up menu on the right button (and on the Menu
// key and Shift+F10), and Control-v (paste) and Control-a (select all).
void create_context_menu(Gtk::Entry& entry);

}  // namespace ui
