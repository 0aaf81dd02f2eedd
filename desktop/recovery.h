// Start-up recovery of a desktop proxy left pointing at our listeners after the program
// ended without switching it off (a crash, a kill, a power loss).
#pragma once

#include <optional>
#include <string>

#include "base/constants.h"

namespace desktop {

// What the start found: the desktop proxy pointing at our HTTP listener with nothing there.
inline const std::string LEFT_POINTING =
    "Desktop proxy was left pointing at " + std::string(base::LOCAL_HOST) + ":" +
    std::to_string(base::HTTP_PORT) + " with nothing listening";
// The line printed when the start switched such a proxy off.
inline const std::string RECOVERED_LINE = LEFT_POINTING + "; switched it off.";

// The desktop proxy values that connect sets, as read back from the settings.
struct ProxySettings {
  std::string mode;
  std::string http_host;
  int http_port = -1;
  std::string https_host;
  int https_port = -1;
  std::string socks_host;
  int socks_port = -1;
};

// The values of "gsettings list-recursively org.gnome.system.proxy" output ("schema key
// value" lines, values in the GVariant text form). None when a needed key is missing or
// holds a value of another type.
std::optional<ProxySettings> parse_proxy_listing(const std::string& listing);

// Whether the settings are exactly what switching on leaves (mode manual, HTTP and HTTPS at
// our host and HTTP port, SOCKS at our host and SOCKS port).
bool is_our_proxy(const ProxySettings& settings);

// Whether something holds 127.0.0.1:port: a TCP connection is accepted, or is neither
// accepted nor refused within timeout_ms (a listener with a full backlog still holds it).
bool accepts_connection(int port, int timeout_ms);

// The settings read with one gsettings run; none when they cannot be read (no tool, no
// schema, a non-zero exit, no answer within the gsettings step limit, output that does not
// parse).
std::optional<ProxySettings> read_proxy_settings();

// When the desktop proxy is exactly ours and nothing holds our HTTP listener, switches it off
// as disconnect does and prints RECOVERED_LINE. Otherwise changes nothing and prints
// nothing. True when it switched the proxy off.
bool recover_dead_proxy();

// The check is due: called once, by the instance that holds the lock, before anything can
// switch the desktop proxy. From here on every wait_for_recovery() waits for it.
void expect_recovery();
// Runs the due check, recover_dead_proxy(), on a worker of its own; nothing when none is due
// or it has started. The start calls it once its first window is drawn, so that neither the
// check nor the settings tool it runs competes with the first window.
void start_recovery();
// Returns once the due check has ended (at once when none is due), starting it first when it
// has not started yet. Every connect and disconnect waits for it first, so that the check
// never switches off a proxy that a connect has just switched on; a close and the session's
// end only switch off, which the check cannot undo. Called under the connection's switch lock
// (the order of the locks is in connection/connection.h).
void wait_for_recovery();

}  // namespace desktop
