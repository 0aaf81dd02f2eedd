// Modal message boxes. Each blocks its caller until the user has closed it; from a
// worker thread the box is shown by the UI thread and the worker waits for it, and on the UI
// thread it runs in place. Once the session is ending (abandon_ui), each answers at once.
#pragma once

#include <string>

namespace Gtk {
class Window;
}

namespace ui {

// The program window that owns boxes from now on (login or main window), or nullptr. It owns
// a box only while the user is at it (it has the focus); otherwise the box stands alone.
void set_box_owner(Gtk::Window* owner);

// Each returns false when the box could not be shown (no display, the session ending).
bool show_info(const std::string& title, const std::string& text);
bool show_error(const std::string& title, const std::string& text);

// True only for an explicit yes; closing the box answers no.
bool ask_yes_no(const std::string& title, const std::string& text);

// For boxes shown before any program window exists: a hidden top-level window
// owns the box and is destroyed after it. False when no box could be shown.
bool show_owned_by_hidden_window(bool error, const std::string& title, const std::string& text);

}  // namespace ui
