#include "desktop/session_bus.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include "base/environment.h"

namespace desktop {

std::optional<std::string> session_bus_address() {
  const std::optional<std::string> named = base::environment_value("DBUS_SESSION_BUS_ADDRESS");
  const std::string socket = std::string(g_get_user_runtime_dir()) + "/bus";
  struct stat st {};
  const bool user_bus = ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  if ((!named || named->empty()) && !user_bus) return std::nullopt;
  // With either of them there, GLib gives its address without starting a bus.
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return std::nullopt;
  return std::string(address);
}

}  // namespace desktop
