// The desktop's system proxy through gsettings.
#pragma once

#include <string>

namespace desktop {

// Switches the desktop proxy on (pointed at host:port and host:socks_port) or off.
// Never throws; a tool that cannot be run gives one "Proxy Error: " line.
void set_linux_proxy(bool enable, const std::string& host = "127.0.0.1",
                     const std::string& port = "1080", const std::string& socks_port = "10809");

}  // namespace desktop
