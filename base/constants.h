// Program-wide constants and the state directory's paths.
#pragma once

#include <map>
#include <string>

#include "base/build_settings.h"

namespace base {

inline constexpr const char APP_NAME[] = "verarovuv";

// Set once by init_paths() before the start-up sequence; read-only afterwards.
extern std::string HOME_DIR;
extern std::string CONFIG_DIR;
extern std::string CONFIG_FILE;
extern std::string UUID_FILE;
extern std::string AUTOSTART_FILE;
extern std::string AUTO_LOGIN_FILE;
extern std::string XRAY_BIN;

// Region code -> flag code, in the service's order.
extern const std::map<std::string, std::string> REGION_TO_FLAG;

// HOME, or the account's home from the user database when HOME is unset.
// Empty when neither gives one.
std::string home_directory();

// Fills the path constants from a home directory (XDG_CONFIG_HOME is not consulted).
void set_paths(const std::string& home);

// Determines the home directory, sets the paths and creates CONFIG_DIR with its
// parents. Throws std::runtime_error with the reason when either fails.
void init_paths();

}  // namespace base
