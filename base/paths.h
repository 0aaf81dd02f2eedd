// The state directory's paths, worked out once from the home directory, and the resources'.
#pragma once

#include <string>

namespace base {

// Set once by init_paths() before the start-up sequence; read-only afterwards.
extern std::string HOME_DIR;
extern std::string CONFIG_DIR;
extern std::string CONFIG_FILE;
extern std::string UUID_FILE;
extern std::string AUTOSTART_FILE;
extern std::string AUTO_LOGIN_FILE;
extern std::string XRAY_BIN;
// The core's standard output and standard error, for the reason it gives when it ends.
extern std::string XRAY_LOG;

// HOME, or the account's home from the user database when HOME is unset.
// Empty when neither gives one.
std::string home_directory();

// Fills the path constants from a home directory (XDG_CONFIG_HOME is not consulted).
void set_paths(const std::string& home);

// Determines the home directory and sets the paths; creates nothing, so that a root start
// leaves nothing of root's in a home it keeps. Throws std::runtime_error when there is no home.
void init_paths();

// The resource directory (the executable's directory) joined with name; existence not tested.
std::string resource_path(const std::string& name);

// Creates CONFIG_DIR with its parents. Throws std::runtime_error with the reason on failure.
void create_state_directory();

}  // namespace base
