#include "core/xray.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "base/constants.h"
#include "base/files.h"
#include "core/share_link.h"
#include "text/catalogue.h"

namespace core {

namespace fs = std::filesystem;

namespace {

// The core child started last. `ended` is set once it has been reaped by the life check,
// after which its pid may belong to someone else and must never be signalled.
struct CoreChild {
  pid_t pid = 0;
  bool ended = false;
};

// The core lock: guards everything below; no box is requested while it is held.
std::mutex core_lock;
std::optional<CoreChild> xray_process;
// Cores sent SIGTERM and not yet reaped.
std::vector<pid_t> stopped_children;
std::string core_source;

std::mutex box_mutex;
// Installed at start-up; none (no box) until then.
std::function<void(const std::string&, const std::string&)> error_box;

void reap_stopped_children() {
  for (auto it = stopped_children.begin(); it != stopped_children.end();) {
    int status = 0;
    const pid_t r = waitpid(*it, &status, WNOHANG);
    if (r == 0)
      ++it;  // still running
    else
      it = stopped_children.erase(it);  // reaped, or no longer ours
  }
}

// Copies from to to through "<to>.partial" in the same directory, renamed into place once
// whole, so a failed copy (a full disk) never leaves a truncated file under the real name.
// The copy takes the source's permission bits. False on any failure, after removing the
// partial file; to is then as it was.
bool copy_into_place(const std::string& from, const std::string& to) {
  const std::string partial = to + ".partial";
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat source {};
  // A fixed name: one instance per machine, and start holds the core lock while it copies;
  // a partial file left by a crash is simply overwritten.
  const int out =
      ::fstat(in, &source) == 0
          ? ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)
          : -1;
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  std::vector<char> buffer(1 << 16);
  while (ok) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0)
        ok = false;
      else
        done += put;
    }
  }
  ::close(in);
  // On disk before the rename, so a power loss leaves the old file or the whole new one.
  ok = ok && ::fchmod(out, source.st_mode & 07777) == 0 && ::fsync(out) == 0;
  ok = ::close(out) == 0 && ok;
  ok = ok && ::rename(partial.c_str(), to.c_str()) == 0;
  if (!ok) ::unlink(partial.c_str());
  return ok;
}

void provision(const std::function<std::string(const std::string&)>& source) {
  const std::string state_dir = base::CONFIG_DIR;
  const std::string xray_source = source("xray");
  const bool target_exists = fs::exists(base::XRAY_BIN);
  // A failed copy is ignored: the start goes on with whatever the state directory holds.
  if (!target_exists ||
      (fs::exists(xray_source) && fs::file_size(xray_source) != fs::file_size(base::XRAY_BIN)))
    copy_into_place(xray_source, base::XRAY_BIN);
  if (fs::exists(base::XRAY_BIN))
    fs::permissions(base::XRAY_BIN, fs::perms::owner_exec, fs::perm_options::add);
  for (const char* name : {"geoip.dat", "geosite.dat"}) {
    const std::string from = source(name);
    const std::string to = (fs::path(state_dir) / name).string();
    // An empty file is what an interrupted copy of an older build left: no rule data.
    const bool empty = fs::is_regular_file(to) && fs::file_size(to) == 0;
    if (fs::exists(from) && (!fs::exists(to) || empty)) copy_into_place(from, to);
  }
}

// The stop steps; the caller holds the core lock.
void stop_unlocked() {
  if (xray_process) {
    if (!xray_process->ended) {
      kill(xray_process->pid, SIGTERM);
      stopped_children.push_back(xray_process->pid);
    }
    xray_process.reset();
  }
  const std::string pattern = core_pattern(base::XRAY_BIN);
  const char* argv[] = {"pkill", "-f", pattern.c_str(), nullptr};
  GError* error = nullptr;
  const gboolean ran =
      g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                   nullptr, nullptr, nullptr, nullptr, nullptr, &error);
  if (!ran)
    throw std::runtime_error("cannot run pkill: " +
                             base::take_error_message(error, "no reason given"));
  reap_stopped_children();
}

// The start under the core lock: stop, provisioning, spawn and the 0.2 s life check. Returns the
// spawn error text when the spawn failed (the box is shown by the caller, after the lock is
// released).
std::optional<std::string> start_locked(bool& running, bool only_while_connected) {
  std::lock_guard<std::mutex> lock(core_lock);
  running = false;
  if (only_while_connected && proxy_state.load() != 1) return std::nullopt;
  stop_unlocked();
  ensure_xray_binary();

  const char* argv[] = {base::XRAY_BIN.c_str(), "run", "-c", base::CONFIG_FILE.c_str(), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  // GLib closes every descriptor but the standard three in the child and reports a failed
  // exec as a spawn error.
  const gboolean spawned = g_spawn_async(
      base::CONFIG_DIR.c_str(), const_cast<char**>(argv), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                               G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_CHILD_INHERITS_STDIN),
      nullptr, nullptr, &pid, &error);
  if (!spawned) return base::take_error_message(error, "cannot start " + base::XRAY_BIN);
  xray_process = CoreChild{pid, false};

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  const pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == 0) {
    running = true;
  } else {
    xray_process->ended = true;  // reaped (or gone): keep the handle, never signal it
  }
  return std::nullopt;
}

}  // namespace

std::string core_pattern(const std::string& core_path) {
  std::string pattern;
  for (const char c : core_path) {
    if (std::string_view("\\.[]()*+?{}|^$").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + " run -c";
}

void ensure_xray_binary(const std::string& resource_dir) {
  provision([&](const std::string& name) { return (fs::path(resource_dir) / name).string(); });
}

void ensure_xray_binary() {
  // Start calls this under the core lock, which also guards core_source.
  const std::string dir = core_source;
  if (!dir.empty()) {
    ensure_xray_binary(dir);
    return;
  }
  provision([](const std::string& name) { return text::resource_path(name); });
}

void set_core_source(const std::string& dir) {
  std::lock_guard<std::mutex> lock(core_lock);
  core_source = dir;
}

void set_error_box(std::function<void(const std::string&, const std::string&)> box) {
  std::lock_guard<std::mutex> lock(box_mutex);
  error_box = std::move(box);
}

bool core_running() {
  std::lock_guard<std::mutex> lock(core_lock);
  if (!xray_process || xray_process->ended) return false;
  int status = 0;
  if (waitpid(xray_process->pid, &status, WNOHANG) == 0) return true;
  xray_process->ended = true;  // reaped (or gone): its pid is never signalled again
  return false;
}

namespace {

bool start(bool only_while_connected) {
  bool running = false;
  const std::optional<std::string> spawn_error = start_locked(running, only_while_connected);
  if (spawn_error) {
    std::function<void(const std::string&, const std::string&)> box;
    {
      std::lock_guard<std::mutex> lock(box_mutex);
      box = error_box;
    }
    if (box) box("Error", "Start Xray Failed: " + *spawn_error);
    return false;
  }
  return running;
}

}  // namespace

bool start_while_connected() { return start(true); }

void stop_disconnected() {
  std::lock_guard<std::mutex> lock(core_lock);
  stop_unlocked();
  proxy_state = 0;
}

bool manage_xray(const std::string& action) {
  if (action == "start") return start(false);
  if (action == "stop") {
    std::lock_guard<std::mutex> lock(core_lock);
    stop_unlocked();
  }
  return false;
}

}  // namespace core
