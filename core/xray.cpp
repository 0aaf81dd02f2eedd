#include "core/xray.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/installed.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/utf8.h"
#include "core/provision.h"

namespace core {

namespace fs = std::filesystem;

namespace {

// The core child started last. `ended` is set once it has been reaped by the life check,
// after which its pid may belong to someone else and must never be signalled.
struct CoreChild {
  pid_t pid = 0;
  bool ended = false;
};

// The core lock: guards the child below; no box is requested while it is held. The start
// provisions under it (core/provision.h takes its own lock after this one).
std::mutex core_lock;
std::optional<CoreChild> xray_process;

// Installed at start-up; none (no box) until then.
base::Installed<base::Boxes> boxes;

// How long a stopped core may take to end before it is killed outright, and how long the
// kill may take. A new core cannot take the ports while the old one holds them.
constexpr auto STOP_GRACE = std::chrono::seconds(3);
constexpr auto KILL_GRACE = std::chrono::seconds(1);

// Whether pid (running, or a zombie) is a core started from core_path: its command line starts
// with the core's path followed by " run -c", as the pkill pattern has it.
bool is_core_process(pid_t pid, const std::string& core_path) {
  std::string cmdline;
  try {
    cmdline = base::read_whole_file("/proc/" + std::to_string(pid) + "/cmdline");
  } catch (const std::exception&) {
    return false;  // gone meanwhile
  }
  for (char& c : cmdline)
    if (c == '\0') c = ' ';
  return cmdline.rfind(core_path + " run -c", 0) == 0;
}

// The processes of the machine that run a core from core_path.
std::vector<pid_t> core_processes(const std::string& core_path) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (is_core_process(pid, core_path)) found.push_back(pid);
  }
  return found;
}

// The parent of pid, from its stat line; 0 when it is gone.
pid_t parent_of(pid_t pid) {
  std::string stat;
  try {
    stat = base::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return 0;  // gone meanwhile
  }
  // "pid (name) state ppid ...": the name may hold anything, so the last ')' ends it.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

// Whether a stopped core has ended. A child of ours (the core started last, or one started
// before the program replaced its image by an update) is reaped here, so none stays a zombie.
bool ended(pid_t pid) {
  int status = 0;
  const pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) return true;
  if (r == 0) return false;  // our child, still running
  // Not our child: ended once it is gone.
  return kill(pid, 0) != 0 && errno == ESRCH;
}

// Waits until every pid has ended or the deadline passes; the pids still running.
std::vector<pid_t> wait_for_end(std::vector<pid_t> pids,
                                std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::erase_if(pids, ended);
    if (pids.empty() || std::chrono::steady_clock::now() >= deadline) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// What is read of an ended core's output for the reason it gives, and the size at which the
// life check empties the file of a running core.
constexpr std::size_t REASON_TAIL = 4096;
constexpr std::uintmax_t LOG_LIMIT = 1 << 20;

// The last line with text in what a core wrote, from the end of its output.
std::string last_line(const std::string& tail) {
  std::size_t end = tail.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return "";
  const std::size_t start = tail.find_last_of('\n', end);
  const std::string line =
      tail.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1));
  return base::trim(base::valid_utf8(line));
}

// The last line an ended core left in its output file: the real core gives its reason last,
// after its banner. Empty when it wrote nothing or the file cannot be read.
std::string ended_core_reason() {
  const int fd = ::open(base::XRAY_LOG.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";  // no file, no reason to give
  struct stat st {};
  std::string tail;
  if (::fstat(fd, &st) == 0) {
    const off_t from = st.st_size > static_cast<off_t>(REASON_TAIL)
                           ? st.st_size - static_cast<off_t>(REASON_TAIL)
                           : 0;
    tail.resize(REASON_TAIL);
    const ssize_t got = ::pread(fd, tail.data(), tail.size(), from);
    tail.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  return last_line(tail);
}

// Waits for signalled cores to end and kills the ones that take too long; each is waited for
// (and a child of ours reaped), so that the next start finds the ports free.
void wait_or_kill(const std::vector<pid_t>& pids) {
  const std::vector<pid_t> slow = wait_for_end(pids, STOP_GRACE);
  for (const pid_t pid : slow) kill(pid, SIGKILL);
  wait_for_end(slow, KILL_GRACE);
}

// Ends pids: SIGTERM, then as above.
void end_cores(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) kill(pid, SIGTERM);
  wait_or_kill(pids);
}

// The stop steps; the caller holds the core lock.
void stop_unlocked() {
  // Found before the signals, while their command lines still name the core.
  std::vector<pid_t> stopping = core_processes(base::XRAY_BIN);
  std::vector<pid_t> signalled;
  if (xray_process) {
    if (!xray_process->ended) {
      kill(xray_process->pid, SIGTERM);
      signalled.push_back(xray_process->pid);
    }
    xray_process.reset();
  }
  const std::string pattern = core_pattern(base::XRAY_BIN);
  // Its exit status only says whether it found one, and a pkill that hangs is not ours to wait
  // for: only a pkill that cannot run at all is an error.
  constexpr std::chrono::milliseconds PKILL_LIMIT{10000};
  const base::ChildEnd end =
      base::run_child({"pkill", "-f", pattern}, PKILL_LIMIT, base::ChildOutput::inherit,
                      base::ChildErrors::discard);
  // The next start must find the ports free and no zombie may stay behind: wait for the old
  // cores to end, and kill the ones that take too long. The core signalled above is waited
  // for even when pkill could not run.
  if (end.how == base::ChildEnd::How::not_started)
    stopping = signalled;
  else
    stopping.insert(stopping.end(), signalled.begin(), signalled.end());
  std::sort(stopping.begin(), stopping.end());
  stopping.erase(std::unique(stopping.begin(), stopping.end()), stopping.end());
  wait_or_kill(stopping);
  if (end.how == base::ChildEnd::How::not_started)
    throw std::runtime_error("cannot run pkill: " + end.reason);
}

// What the start under the core lock found: whether the core runs, the spawn error when the
// spawn failed (the box is shown by the caller, after the lock is released), and the first
// cause of a core that did not start.
struct LockedStart {
  bool running = false;
  std::optional<std::string> spawn_error;
  std::string cause;
};

// The start under the core lock: stop, provisioning, spawn and the 0.2 s life check.
// A spawned core: its pid; or why it was not spawned.
struct Spawned {
  pid_t pid = 0;
  std::optional<std::string> error;
};

// Spawns the core on the configuration, in the state directory, its standard output and
// standard error appended to the emptied output file: the real core gives its reason on
// standard output. A file rather than a pipe, so that the core never blocks on a reader, and
// keeps writing when this program replaces its image.
Spawned spawn_core() {
  base::ChildSetup setup;
  setup.directory = base::CONFIG_DIR;
  // Without the file the core still runs; only its reason would be lost.
  setup.output_fd =
      ::open(base::XRAY_LOG.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  Spawned spawned;
  std::string reason;
  spawned.pid = base::start_child({base::XRAY_BIN, "run", "-c", base::CONFIG_FILE}, setup, reason);
  if (setup.output_fd >= 0) ::close(setup.output_fd);
  if (spawned.pid == 0) spawned.error = reason;
  return spawned;
}

LockedStart start_locked() {
  std::lock_guard<std::mutex> lock(core_lock);
  LockedStart result;
  stop_unlocked();
  const std::optional<std::string> copy_failure = provision_from_source();
  const Spawned spawned = spawn_core();
  if (spawned.error) {
    // A core that could not be placed is why there is nothing (or nothing runnable) to spawn.
    result.spawn_error = copy_failure ? *copy_failure : *spawned.error;
    return result;
  }
  xray_process = CoreChild{spawned.pid, false};

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  if (waitpid(spawned.pid, &status, WNOHANG) == 0) {
    result.running = true;
  } else {
    xray_process->ended = true;  // reaped (or gone): keep the handle, never signal it
    const std::string reason = ended_core_reason();
    result.cause = copy_failure ? *copy_failure : reason;
  }
  return result;
}

}  // namespace

void bound_output() {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(base::XRAY_LOG, ec);
  // A file that cannot be measured or emptied is left as it is: the core runs all the same.
  if (!ec && size > LOG_LIMIT) fs::resize_file(base::XRAY_LOG, 0, ec);
}

bool take_over_cores(const std::function<bool()>& adopt) {
  std::optional<pid_t> child;
  {
    std::lock_guard<std::mutex> lock(core_lock);
    for (const pid_t pid : core_processes(base::XRAY_BIN))
      if (parent_of(pid) == getpid()) child = pid;
  }
  // Asked without the lock: it may read the desktop's settings.
  const bool keep = child && adopt && adopt();
  std::lock_guard<std::mutex> lock(core_lock);
  int status = 0;
  const bool adopted = keep && waitpid(*child, &status, WNOHANG) == 0;
  if (adopted) xray_process = CoreChild{*child, false};
  std::vector<pid_t> stray = core_processes(base::XRAY_BIN);
  if (adopted) std::erase(stray, *child);
  end_cores(stray);
  return adopted;
}

std::string core_pattern(const std::string& core_path) {
  std::string pattern;
  for (const char c : core_path) {
    if (std::string_view("\\.[]()*+?{}|^$").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + " run -c";
}

void set_boxes(base::Boxes b) { boxes.install(std::move(b)); }

bool core_running() {
  std::lock_guard<std::mutex> lock(core_lock);
  if (!xray_process || xray_process->ended) return false;
  int status = 0;
  if (waitpid(xray_process->pid, &status, WNOHANG) == 0) {
    bound_output();
    return true;
  }
  xray_process->ended = true;  // reaped (or gone): its pid is never signalled again
  return false;
}

StartOutcome start_xray() {
  const LockedStart started = start_locked();
  if (started.spawn_error) {
    base::ask(boxes.get().error, "Error", "Start Xray Failed: " + *started.spawn_error);
    return {};
  }
  return {started.running, started.cause};
}

bool manage_xray(CoreAction action) {
  if (action == CoreAction::start) return start_xray().running;
  std::lock_guard<std::mutex> lock(core_lock);
  stop_unlocked();
  return false;
}

}  // namespace core
