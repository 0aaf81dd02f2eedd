// The main window's widgets that code outside the window reads; UI thread only.
#pragma once

namespace Gtk {
class Label;
class Window;
}  // namespace Gtk

namespace ui {

// nullptr until the main window exists.
extern Gtk::Window* window;
extern Gtk::Label* region_label;

}  // namespace ui
