// The window icon from favicon.ico.
#pragma once

namespace Gtk {
class Window;
}

namespace ui {

// Settles once, at start, whether the toolkit can decode the ICO icon; no display is needed.
void check_icon_decoder();

// Sets a window's icon (and the default icon) from favicon.ico when possible; silent otherwise.
void apply_icon(Gtk::Window& w);

}  // namespace ui
