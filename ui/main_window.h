// The main window and the connection switch.
#pragma once

#include <string>

#include "ui/shared_widgets.h"

namespace ui {

// Opens the main window for the access code and runs it; never returns.
[[noreturn]] void show_main_window(const std::string& code);

// Connect: on the UI thread or on a worker (pending autostart connect).
void set_general_proxy();
// Disconnect (UI thread).
void close_proxy();
// Close handler: ends the process.
void on_closing();

// Sets a window's icon from favicon.ico when possible; silent otherwise.
void apply_icon(Gtk::Window& w);

}  // namespace ui
