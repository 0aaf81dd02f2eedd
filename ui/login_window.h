// The login window, built in two stages around the saved-code decision.
#pragma once

#include <string>

namespace ui {

// Stage one: window, icon, prompt and code entry with its menu; not shown.
void build_login_window();
// Puts the saved code into the entry.
void set_login_code(const std::string& code);
// Destroys the never-shown window (auto-login).
void destroy_login_window();
// Stage two: check box and button, then the event loop; returns when the loop ends.
void run_login_window(bool auto_login_enabled);

}  // namespace ui
