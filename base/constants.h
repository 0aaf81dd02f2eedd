// Program-wide constants and the state directory's paths.
#pragma once

#include <string>

#include "base/build_settings.h"

namespace base {

inline constexpr const char APP_NAME[] = "verarovuv";

// The core's local listeners, which the desktop proxy points at.
inline constexpr const char LOCAL_HOST[] = "127.0.0.1";
inline constexpr int HTTP_PORT = 1080;
inline constexpr int SOCKS_PORT = 10809;

// Set once by init_paths() before the start-up sequence; read-only afterwards.
extern std::string HOME_DIR;
extern std::string CONFIG_DIR;
extern std::string CONFIG_FILE;
extern std::string UUID_FILE;
extern std::string AUTOSTART_FILE;
extern std::string AUTO_LOGIN_FILE;
extern std::string XRAY_BIN;

// HOME, or the account's home from the user database when HOME is unset.
// Empty when neither gives one.
std::string home_directory();

// Fills the path constants from a home directory (XDG_CONFIG_HOME is not consulted).
void set_paths(const std::string& home);

// Determines the home directory and sets the paths; creates nothing, so that a root start
// leaves nothing of root's in a home it keeps. Throws std::runtime_error when there is no home.
void init_paths();

// Creates CONFIG_DIR with its parents. Throws std::runtime_error with the reason on failure.
void create_state_directory();

}  // namespace base
