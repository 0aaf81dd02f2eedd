/*
 * Derives the state paths from one home directory and keeps them in globals that stay empty until
 * set_paths fills them. init_paths finds the home and must run before create_state_directory,
 * which makes CONFIG_DIR on disk. resource_path stands apart: it builds on the executable's
 * directory and needs neither call first.
 */
#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/constants.h"
#include "base/environment.h"
#include "base/program.h"

namespace base {

std::string HOME_DIR;
std::string CONFIG_DIR;
std::string CONFIG_FILE;
std::string UUID_FILE;
std::string AUTOSTART_FILE;
std::string AUTO_LOGIN_FILE;
std::string XRAY_BIN;
std::string XRAY_LOG;

namespace {

// The executable's directory, settled on first use; it cannot change while the process runs.
const std::filesystem::path& resource_dir() {
  static const std::filesystem::path dir = [] {
    const std::string exe = executable_path();
    // Without an executable path, resources are looked up relative to the working directory.
    return exe.empty() ? std::filesystem::path(".") : std::filesystem::path(exe).parent_path();
  }();
  return dir;
}

}  // namespace

std::string home_directory() {
  // A HOME set to an empty string is returned as it is, without asking the password database, and
  // init_paths then throws.
  if (auto home = environment_value("HOME")) return *home;
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

void set_paths(const std::string& home) {
  // For home /home/u, CONFIG_FILE becomes /home/u/.config/verarovuv/config.json.
  const std::filesystem::path dir = std::filesystem::path(home) / ".config" / APP_NAME;
  HOME_DIR = home;
  CONFIG_DIR = dir.string();
  CONFIG_FILE = (dir / "config.json").string();
  UUID_FILE = (dir / "uuid.txt").string();
  AUTOSTART_FILE = (dir / "autostart_state.txt").string();
  AUTO_LOGIN_FILE = (dir / "auto_login.txt").string();
  XRAY_BIN = (dir / "xray").string();
  XRAY_LOG = (dir / "xray.log").string();
}

void init_paths() {
  const std::string home = home_directory();
  if (home.empty()) throw std::runtime_error("cannot determine the home directory");
  set_paths(home);
}

std::string resource_path(const std::string& name) { return (resource_dir() / name).string(); }

void create_state_directory() {
  std::error_code ec;
  // A directory that already exists is no error, so later starts pass here unchanged.
  std::filesystem::create_directories(CONFIG_DIR, ec);
  // create_directories reports no error when a file is in the way; check what is there.
  if (!ec && !std::filesystem::is_directory(CONFIG_DIR, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec)
    throw std::runtime_error("cannot create the state directory " + CONFIG_DIR + ": " +
                             ec.message());
}

}  // namespace base
