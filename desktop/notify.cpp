#include "desktop/notify.h"

#include <gio/gio.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "base/build_settings.h"
#include "base/console.h"
#include "base/glib_error.h"
#include "base/utf8.h"
#include "desktop/session_bus.h"

namespace desktop {

namespace {

// One call at a time, so the id each call replaces is the one the previous call got.
std::mutex sending;
guint32 last_id = 0;  // 0: nothing to replace

std::atomic<bool> unavailable_said{false};

// The first failure says why on the console; a desktop without the service must not fill it.
void say_unavailable(const std::string& why) {
  if (unavailable_said.exchange(true)) return;
  // Standard error: the program's own console lines stay as they are.
  base::write_line("Notifications unavailable: " + why, base::Console::err);
}

// A connection of our own for each call, as notify-send makes one. GLib's shared session
// connection would end the whole process when the bus goes away, and would keep the address
// it saw first.
GDBusConnection* open_session_bus(GError** error) {
  const std::optional<std::string> address = session_bus_address();
  if (!address) return nullptr;
  return g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

}  // namespace

bool send_notification(const std::string& app_name, const std::string& summary,
                       const std::string& body) {
  const std::lock_guard<std::mutex> lock(sending);
  GError* error = nullptr;
  GDBusConnection* bus = open_session_bus(&error);
  if (!bus) {
    say_unavailable(base::take_error_message(error, "no session bus"));
    return false;
  }

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The desktop names and groups the notification by the program's launcher.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(base::APP_ID));
  GVariant* parameters =
      // GVariant strings must be UTF-8: a bad byte costs a replacement character, not the call.
      g_variant_new("(susssasa{sv}i)", base::valid_utf8(app_name).c_str(), last_id, base::APP_ID,
                    base::valid_utf8(summary).c_str(), base::valid_utf8(body).c_str(), nullptr,
                    &hints,
                    -1);  // the server's default display time

  // No auto-start flag: desktops that start their notification daemon on demand need it.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify", parameters, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, NOTIFY_TIMEOUT_MS, nullptr, &error);
  // The notification outlives the connection; a failed close changes nothing for the caller.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) {
    say_unavailable(base::take_error_message(error, "no answer"));
    return false;
  }
  g_variant_get(reply, "(u)", &last_id);
  g_variant_unref(reply);
  return true;
}

}  // namespace desktop
