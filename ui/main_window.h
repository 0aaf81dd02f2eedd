// The main window and the connection switch.
#pragma once

#include <string>

namespace ui {

// Opens the main window for the access code and runs it; never returns.
[[noreturn]] void show_main_window(const std::string& code);

// Connect: on the UI thread or on a worker (pending autostart connect). A failure of the
// core start or of the autostart rewrite is thrown to the caller.
void set_general_proxy();
// Disconnect (UI thread). Failures are thrown like connect's.
void close_proxy();
// Close handler: ends the process, or throws (window left open) when the core stop fails.
void on_closing();

// The autostart check box's value (false before the main window exists); from a worker
// it is read on the UI thread.
bool autostart_checked();

// Whether an autostart choice file's content ticks the check box.
bool autostart_choice_ticked(const std::string& content);

// UI thread only: the region label's text, while the main window is open.
void set_region_text(const std::string& label_text);

}  // namespace ui
