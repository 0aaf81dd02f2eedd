// The connection's state and switch in the desktop's top bar, on the desktops that show status
// indicators (a StatusNotifierWatcher on the session bus). Nothing on the others.
#pragma once

#include "connection/connection.h"

namespace ui {

class MainWindow;

// From now on, whenever a StatusNotifierWatcher owns its name, the indicator is shown with the
// window: made, and its library loaded, when the first one appears. UI thread, once.
void start_indicator(MainWindow& window);

// The indicator's icon, label and menu follow the view, as the window's buttons and status line
// do. UI thread; remembered until the indicator exists.
void show_indicator_view(const connection::View& view);

}  // namespace ui
