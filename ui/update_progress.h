// The small window that shows the update's download while it runs, with a Cancel button.
// Every function may be called from any thread; the window itself lives on the UI thread.
#pragma once

#include <cstdint>

namespace ui {

// Shows the window (no cancel asked yet).
void open_update_progress();

// Bytes received so far and the announced length (0 when the server did not say). Calls
// faster than the UI thread draws are folded into one.
void show_update_progress(std::uint64_t received, std::uint64_t total);

// Removes the window.
void close_update_progress();

// True once Cancel was pressed or the window was closed since the last open.
bool update_progress_cancelled();

}  // namespace ui
