// The desktop session's message bus, where its services (the keyring, the notifications) are.
#pragma once

#include <optional>
#include <string>

namespace desktop {

// The session bus's address: the one the environment names, else the user's bus in the
// runtime directory, as GLib finds them; none without either. GLib would otherwise start a bus
// of its own through dbus-launch, where no service of the desktop is.
std::optional<std::string> session_bus_address();

}  // namespace desktop
