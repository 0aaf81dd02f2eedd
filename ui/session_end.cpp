#include "ui/session_end.h"

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>

#include <atomic>
#include <csignal>
#include <string>

#include "base/process_end.h"

namespace ui {

namespace {

// Set once before the loop runs; read only on the UI thread afterwards.
std::function<void(SessionEnd)> on_session_end;
std::atomic<bool> signalled{false};

gboolean take_signal(gpointer) {
  if (!signalled.exchange(true)) on_session_end(SessionEnd::signal);
  return G_SOURCE_CONTINUE;  // a second signal is taken too, and ignored
}

// The toolkit's own X handler ends the process at once, leaving the proxy on.
int take_x_connection_loss(Display*) {
  on_session_end(SessionEnd::display_lost);
  return 0;  // not reached; were it, Xlib ends the process
}

std::string field_text(const GLogField& field) {
  if (!field.value) return {};
  const auto* chars = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string(chars) : std::string(chars, field.length);
}

// On Wayland the toolkit ends the process straight after one of these messages, with no hook
// of its own; the message is the last moment the program has.
bool wayland_connection_lost(const std::string& domain, const std::string& message) {
  if (domain != "Gdk") return false;
  return message == "Lost connection to Wayland compositor." ||
         message.rfind("Error reading events from display:", 0) == 0 ||
         message.find("dispatching to Wayland display.") != std::string::npos;
}

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                           gpointer user_data) {
  const GLogWriterOutput written = g_log_writer_default(level, fields, n_fields, user_data);
  if ((level & G_LOG_LEVEL_MESSAGE) == 0) return written;
  std::string domain, message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string key = fields[i].key;
    if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
    if (key == "MESSAGE") message = field_text(fields[i]);
  }
  if (wayland_connection_lost(domain, message)) on_session_end(SessionEnd::display_lost);
  return written;
}

}  // namespace

void watch_session_end(std::function<void(SessionEnd)> on_end) {
  on_session_end = std::move(on_end);
  for (const int s : {SIGTERM, SIGHUP, SIGINT}) g_unix_signal_add(s, take_signal, nullptr);
  base::watch_session_signals();
  base::release_session_signals();  // held since the start by an update's restart
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(take_x_connection_loss);
  g_log_set_writer_func(write_log, nullptr, nullptr);
}

}  // namespace ui
