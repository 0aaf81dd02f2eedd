#include "update/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/process.h"
#include "base/process_end.h"

namespace update {

namespace {

// The files an update is writing (the download, a copy beside the program), so that a close
// in the middle can delete them: the process ends without waiting for the update's worker.
std::mutex unfinished_mutex;
std::vector<std::string> unfinished_paths;

void forget_unfinished(const std::string& path) {
  std::lock_guard<std::mutex> lock(unfinished_mutex);
  std::erase(unfinished_paths, path);
}

// The text the user sees for a failed copy beside target.
std::string copy_failure_text(const base::CopyFailure& failure, const std::string& target) {
  using Step = base::CopyFailure::Step;
  std::string what;
  switch (failure.step) {
    case Step::create: what = "Cannot create a file beside " + target; break;
    case Step::read: what = "Cannot read the downloaded file"; break;
    case Step::write: what = "Cannot write " + failure.temporary; break;
    case Step::mode: what = "Cannot set the mode of " + failure.temporary; break;
    case Step::rename: what = "Cannot replace " + target; break;
  }
  return what + ": " + std::strerror(failure.error);
}

// For a move across file systems: a flushed copy of the download with the permission bits
// mode, made beside target and renamed over it. The program's directory may be writable by
// others, so the copy gets a name of its own, created exclusively; it is noted as unfinished
// as it is made, so that a close in the middle deletes it, and forgotten once it is renamed
// or removed.
void copy_over(const Download& download, mode_t mode, const std::string& target,
               const std::function<void(const std::string& copy)>& after_copy) {
  struct Forget {
    std::string path;
    ~Forget() { forget_unfinished(path); }
  } made;
  base::CopyHooks hooks;
  hooks.create_temporary = [&made](std::string& temporary) {
    temporary += ".XXXXXX";
    const int fd = create_unfinished(temporary, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) made.path = temporary;
    return fd;
  };
  hooks.before_rename = after_copy;
  const auto failure = base::copy_into_place(download.fd, download.path, target, mode, hooks);
  if (failure) throw std::runtime_error(copy_failure_text(*failure, target));
}

// Every descriptor from 3 up closes when the image is replaced.
void close_on_exec_from_3() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: every open descriptor, as /proc lists them.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || end == e->d_name || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

int create_unfinished(std::string& tmpl, int flags) {
  std::lock_guard<std::mutex> lock(unfinished_mutex);
  const int fd = g_mkstemp_full(tmpl.data(), flags, 0600);
  if (fd >= 0) unfinished_paths.push_back(tmpl);
  return fd;
}

void install_update(Download& download, const std::string& program,
                    const std::function<void(const std::string& copy)>& after_copy) {
  // A link to the program stays a link; the file it names is what gets replaced.
  std::error_code ec;
  std::string target = program;
  if (std::filesystem::is_symlink(program, ec)) {
    target = std::filesystem::canonical(program, ec).string();
    if (ec) base::fail_errno(ec.value(), "Cannot resolve " + program);
  }

  // The install keeps its permissions (a 0755 install stays 0755); owner-execute is added so
  // that the restart can run it. Without a file to go by, the owner alone may use it.
  struct stat installed {};
  const mode_t mode =
      (::stat(target.c_str(), &installed) == 0 ? (installed.st_mode & 0777) : 0600) | S_IXUSR;
  if (::fchmod(download.fd, mode) != 0)
    base::fail_errno(errno, "Cannot set the mode of " + download.path);

  const int renamed = base::rename_over(download.path, target);
  if (renamed == 0) {
    ::close(download.fd);
    forget_unfinished(download.path);
    download = Download{};
    return;
  }
  if (renamed != EXDEV) base::fail_errno(renamed, "Cannot replace " + target);
  copy_over(download, mode, target, after_copy);
  discard_download(download);
}

void discard_download(Download& download) {
  if (download.fd >= 0) ::close(download.fd);
  if (!download.path.empty()) {
    ::unlink(download.path.c_str());
    forget_unfinished(download.path);
  }
  download = Download{};
}

void discard_unfinished_download() {
  std::lock_guard<std::mutex> lock(unfinished_mutex);
  for (const std::string& path : unfinished_paths) ::unlink(path.c_str());
  unfinished_paths.clear();
}

void restart_program(const std::string& program, const std::vector<std::string>& argv) {
  // Without a command line, the program's own path is its first word.
  const std::vector<std::string> words = argv.empty() ? std::vector<std::string>{program} : argv;
  std::vector<char*> args = base::c_argv(words);
  close_on_exec_from_3();
  // The new image inherits this worker's signal mask: the session-end signals blocked and
  // nothing else, so that one that comes during the exec stays pending until the new start
  // has its handlers in place.
  const sigset_t held = base::session_signals();
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, &held, &old);
  if (!base::claim_exec()) {
    // The session's end is under way and ends the process; a signal sent on to this thread
    // meanwhile is taken once it is unblocked.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    for (;;) ::pause();
  }
  ::execv(program.c_str(), args.data());
  const int err = errno;
  base::release_exec();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  base::fail_errno(err, "Cannot start " + program);
}

}  // namespace update
