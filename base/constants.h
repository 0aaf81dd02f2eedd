// Program-wide constants: the program's name, the core's local listeners, and the build's
// settings.
#pragma once

#include "base/build_settings.h"

namespace base {

inline constexpr const char APP_NAME[] = "verarovuv";

// The core's local listeners, which the desktop proxy points at.
inline constexpr const char LOCAL_HOST[] = "127.0.0.1";
inline constexpr int HTTP_PORT = 1080;
inline constexpr int SOCKS_PORT = 10809;

}  // namespace base
