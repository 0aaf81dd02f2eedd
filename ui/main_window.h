// The main window and the connection switch.
#pragma once

#include <string>

namespace ui {

// Opens the main window for the access code and runs it; never returns.
[[noreturn]] void show_main_window(const std::string& code);

// Connect, on a worker (the buttons run it on one, the pending autostart connect runs on the
// lookup's), never on the UI thread: its boxes are shown there while it waits. A failure of
// the core start or of the autostart rewrite is thrown to the caller. Does nothing once a
// close has started.
void set_general_proxy();
// Disconnect, on a worker like connect. Failures are thrown like connect's.
void close_proxy();
// Close handler (UI thread): returns at once; a worker waits for a running connect or
// disconnect, undoes the connection and then ends the process on the UI thread. When the core
// stop fails the error goes to standard error and the window stays open.
void on_closing();

// The autostart check box's value (false before the main window exists); from a worker
// it is read on the UI thread.
bool autostart_checked();

// Whether an autostart choice file's content ticks the check box.
bool autostart_choice_ticked(const std::string& content);

// UI thread only: the region label's text, while the main window is open.
void set_region_text(const std::string& label_text);

}  // namespace ui
