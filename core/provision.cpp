#include "core/provision.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "base/files.h"
#include "base/paths.h"

namespace core {

namespace fs = std::filesystem;

namespace {

// The provisioning lock: guards core_source and every copy into the state directory.
std::mutex provision_lock;
std::string core_source;

// "path: the system's reason", for the box that names a failed copy.
std::string copy_failure(const std::string& path, int err) { return path + ": " + g_strerror(err); }

// Copies from to to through a temporary file renamed into place once whole, so a failed copy
// (a full disk) never leaves a truncated file under the real name. The copy takes the source's
// permission bits. On any failure the file and the system's reason (to is then as it was);
// nothing on success.
std::optional<std::string> copy_file(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return copy_failure(from, errno);
  struct stat source {};
  std::optional<std::string> failure;
  if (::fstat(in, &source) != 0) {
    failure = copy_failure(from, errno);
  } else if (const auto copy = base::copy_into_place(in, from, to, source.st_mode)) {
    failure = copy->text();
  }
  ::close(in);
  return failure;
}

// Provisioning from source(name); the first failed copy's reason, or nothing. The caller
// holds the provisioning lock.
std::optional<std::string> provision(const std::function<std::string(const std::string&)>& source) {
  std::optional<std::string> first_failure;
  auto copy = [&](const std::string& from, const std::string& to) {
    std::optional<std::string> failure = copy_file(from, to);
    if (failure && !first_failure) first_failure = std::move(failure);
  };
  const std::string state_dir = base::CONFIG_DIR;
  const std::string xray_source = source("xray");
  const bool target_exists = fs::exists(base::XRAY_BIN);
  if (!target_exists ||
      (fs::exists(xray_source) && fs::file_size(xray_source) != fs::file_size(base::XRAY_BIN)))
    copy(xray_source, base::XRAY_BIN);
  if (fs::exists(base::XRAY_BIN))
    fs::permissions(base::XRAY_BIN, fs::perms::owner_exec, fs::perm_options::add);
  for (const char* name : {"geoip.dat", "geosite.dat"}) {
    const std::string from = source(name);
    const std::string to = (fs::path(state_dir) / name).string();
    // An empty file is what an interrupted copy of an older build left: no rule data.
    const bool empty = fs::is_regular_file(to) && fs::file_size(to) == 0;
    if (fs::exists(from) && (!fs::exists(to) || empty)) copy(from, to);
  }
  return first_failure;
}

// A source for provision: name in dir.
std::function<std::string(const std::string&)> in_directory(const std::string& dir) {
  return [dir](const std::string& name) { return (fs::path(dir) / name).string(); };
}

}  // namespace

std::optional<std::string> provision_from_source() {
  std::lock_guard<std::mutex> lock(provision_lock);
  if (!core_source.empty()) return provision(in_directory(core_source));
  return provision([](const std::string& name) { return base::resource_path(name); });
}

void ensure_xray_binary(const std::string& resource_dir) {
  std::lock_guard<std::mutex> lock(provision_lock);
  // A failed copy is ignored: the start goes on with whatever the state directory holds.
  provision(in_directory(resource_dir));
}

void ensure_xray_binary() {
  // A failed copy is ignored, as above.
  provision_from_source();
}

void set_core_source(const std::string& dir) {
  std::lock_guard<std::mutex> lock(provision_lock);
  core_source = dir;
}

}  // namespace core
