// Work that must wait until a window is on the screen.
#pragma once

#include <gtkmm/window.h>

#include <functional>

namespace ui {

// How long after_first_frame waits for a frame before it runs its work anyway: a window
// that starts minimised is not drawn.
constexpr unsigned int FIRST_FRAME_LIMIT_MS = 1000;

// Runs fn once on the UI thread: when the event loop is next idle after window's first frame
// has been drawn, or FIRST_FRAME_LIMIT_MS after this call, whichever comes first. Needs the
// loop to run; the window may be destroyed before either.
void after_first_frame(Gtk::Window& window, std::function<void()> fn);

}  // namespace ui
