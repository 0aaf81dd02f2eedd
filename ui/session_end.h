// The end of the desktop session as the program sees it: the signals a logout or a terminal
// sends, and the loss of the display (the compositor or the X server gone).
#pragma once

#include <functional>

namespace ui {

enum class SessionEnd { signal, display_lost };

// Installs on_end, once, after ensure_toolkit(). It is called on the UI thread:
// - for SIGTERM, SIGHUP and SIGINT, taken through the main loop (never in an async handler),
//   on the first of them only; later ones are taken and ignored, so they cannot cut short
//   the clean-up the first one started; they are unblocked here, so that one held pending
//   since the start (an update's restart) is taken now;
// - when the connection to the display is lost, from inside the toolkit's own handling of
//   it, which would end the process at once: there on_end must not return, and the UI
//   thread's loop never turns again.
void watch_session_end(std::function<void(SessionEnd)> on_end);

}  // namespace ui
