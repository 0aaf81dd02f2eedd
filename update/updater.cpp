#include "update/updater.h"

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
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/build_settings.h"
#include "base/constants.h"
#include "base/program.h"
#include "service/http.h"
#include "text/catalogue.h"
#include "update/version.h"

namespace update {

namespace {

UpdateUi installed_ui;

// The files an update is writing (the download, a copy beside the program), so that a close
// in the middle can delete them: the process ends without waiting for this worker.
std::mutex unfinished_mutex;
std::vector<std::string> unfinished_paths;

// g_mkstemp_full on tmpl, the new file noted as unfinished under the same lock, so that a
// close never misses a file just made.
int create_unfinished(std::string& tmpl, int flags) {
  std::lock_guard<std::mutex> lock(unfinished_mutex);
  const int fd = g_mkstemp_full(tmpl.data(), flags, 0600);
  if (fd >= 0) unfinished_paths.push_back(tmpl);
  return fd;
}

void forget_unfinished(const std::string& path) {
  std::lock_guard<std::mutex> lock(unfinished_mutex);
  std::erase(unfinished_paths, path);
}

constexpr std::size_t CHUNK = 8192;
constexpr const char DOWNLOAD_NAME[] = "verarovuv_newXXXXXX";
constexpr std::size_t VERSION_ANSWER_LIMIT = 64 * 1024;

[[noreturn]] void fail_errno(int err, const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// Writes all of data, at most CHUNK bytes per call. False with errno set on failure.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size < CHUNK ? size : CHUNK);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string status_text(long status, const char* what) {
  return "The update server answered " + std::to_string(status) + " instead of 200 for " + what;
}

// The new file beside the program, for a move across file systems: a flushed copy with the
// permission bits mode, noted as unfinished until it is renamed. Returns its path.
std::string copy_beside(int from_fd, mode_t mode, const std::string& target) {
  std::string tmpl = (std::filesystem::path(target).parent_path() / ".verarovuv_newXXXXXX");
  const int out = create_unfinished(tmpl, O_WRONLY | O_CLOEXEC);
  if (out < 0) fail_errno(errno, "Cannot create a file beside " + target);
  auto give_up = [&](int err, const std::string& what) {
    ::close(out);
    ::unlink(tmpl.c_str());
    forget_unfinished(tmpl);
    fail_errno(err, what);
  };
  char buffer[CHUNK];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from_fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) give_up(errno, "Cannot read the downloaded file");
    if (n == 0) break;
    if (!write_all(out, buffer, static_cast<std::size_t>(n)))
      give_up(errno, "Cannot write " + tmpl);
    at += n;
  }
  if (::fchmod(out, mode & 07777) != 0) give_up(errno, "Cannot set the mode of " + tmpl);
  if (::fsync(out) != 0) give_up(errno, "Cannot write " + tmpl);
  if (::close(out) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    forget_unfinished(tmpl);
    fail_errno(err, "Cannot write " + tmpl);
  }
  return tmpl;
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

void set_update_ui(UpdateUi ui) { installed_ui = std::move(ui); }

bool update_check_enabled(std::string_view public_key, std::string_view version_url,
                          std::string_view update_url) {
  return !public_key.empty() && !version_url.empty() && !update_url.empty();
}

void update_checker() {
  if (!update_check_enabled(base::UPDATE_PUBLIC_KEY, base::VERSION_URL, base::UPDATE_URL)) return;
  std::string version;
  try {
    service::Request request;
    request.url = base::VERSION_URL;
    request.proxy = service::ProxyMode::direct;
    request.connect_timeout_s = 5;
    request.read_timeout_s = 5;
    // An endless or dripping document ends here instead of growing without bound.
    request.total_timeout_s = 15;
    request.max_body_bytes = VERSION_ANSWER_LIMIT;
    request.protocols = "https";
    request.redirect_protocols = "https";
    const service::Response response = service::perform(request);
    if (response.status != 200) return;
    const nlohmann::json document = nlohmann::json::parse(response.body);
    if (!document.is_object()) return;
    const auto member = document.find("version");
    const nlohmann::json offered = member != document.end() ? *member : nlohmann::json("0.0.0");
    if (compare_versions(offered, base::CURRENT_VERSION) != 1) return;
    version = offered.get<std::string>();          // a text, or it would not compare as newer
    if (!offerable_version_text(version)) return;  // it would not fit in the offer's box
  } catch (...) {
    return;  // nothing is shown or written before the offer
  }
  if (!installed_ui.ask_yes_no) return;
  const std::string text = text::get_message("optional_update_msg") + "\nv" + version;
  if (!installed_ui.ask_yes_no(text::get_message("update_available"), text)) return;
  perform_update(version);
}

namespace {

// The progress window for the download's duration, closed on every way out.
struct ProgressWindow {
  ProgressWindow() {
    if (installed_ui.open_progress) installed_ui.open_progress();
  }
  ~ProgressWindow() {
    if (installed_ui.close_progress) installed_ui.close_progress();
  }
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;
};

}  // namespace

std::string update_error_text(const std::exception& failure) {
  const char* key = nullptr;
  if (dynamic_cast<const ProgramReplaced*>(&failure)) {
    key = "update_program_replaced";
  } else if (const auto* transfer = dynamic_cast<const service::TransferError*>(&failure)) {
    switch (transfer->failure) {
      case service::Failure::no_answer: key = "update_no_answer"; break;
      case service::Failure::stalled: key = "update_stalled"; break;
      case service::Failure::scheme_refused: key = "update_not_https"; break;
      case service::Failure::too_large: key = "update_too_large"; break;
      case service::Failure::other: break;
    }
  }
  if (!key) return failure.what();
  return text::get_message(key) + "\n" + failure.what();
}

void perform_update(const std::string& offered_version) {
  Download download;
  std::string program;
  try {
    // Replaced on disk already: nothing to download, whatever the server offers.
    if (base::running_file_replaced()) throw ProgramReplaced(base::program_path());
    const PublicKey key = parse_public_key(base::UPDATE_PUBLIC_KEY);
    // The signature comes first: a wrong key or an older release is refused before the
    // whole file is fetched.
    const Signature sig =
        parse_signature(fetch_signature(std::string(base::UPDATE_URL) + ".minisig"));
    check_signature_comment(key, sig, offered_version, base::CURRENT_VERSION);
    {
      const ProgressWindow window;
      download = download_update(base::UPDATE_URL);
    }
    check_file_signature(key, sig, download.digest);
    program = base::program_path();
    // Replacing some other file would leave the running program as it is and restart the
    // wrong one.
    if (base::running_file_replaced()) throw ProgramReplaced(program);
    if (!base::is_running_file(program))
      throw std::runtime_error("The program path " + program +
                               " does not name the running program's file " +
                               base::executable_path() + "; nothing was replaced");
    install_update(download, program);
  } catch (const DownloadCancelled&) {
    discard_download(download);
    return;  // the user's own choice: nothing to report
  } catch (const std::exception& e) {
    discard_download(download);
    if (installed_ui.show_error) installed_ui.show_error("Update Error", update_error_text(e));
    return;
  }
  if (installed_ui.show_info) installed_ui.show_info("Update", "Update complete! Restarting...");
  try {
    restart_program(program, base::command_line);
  } catch (const std::exception& e) {
    // The new file is in place already; the next start runs it.
    if (installed_ui.show_error) installed_ui.show_error("Update Error", e.what());
  }
}

Download download_update(const std::string& url, const DownloadLimits& limits) {
  Download d;
  Hasher hasher;
  start_digest(hasher);
  int write_errno = 0;
  bool cancelled = false;
  const std::string name_template = limits.directory + "/" + DOWNLOAD_NAME;
  auto create = [&] {
    std::string tmpl = name_template;
    d.fd = create_unfinished(tmpl, O_RDWR | O_CLOEXEC);
    if (d.fd >= 0) d.path = tmpl;
    return d.fd >= 0;
  };
  service::Request request;
  request.url = url;
  request.proxy = service::ProxyMode::environment;
  request.protocols = "https";
  request.redirect_protocols = "https";
  request.connect_timeout_s = limits.connect_timeout_s;
  request.read_timeout_s = limits.slow_time_s;
  request.min_bytes_per_s = limits.min_bytes_per_s;
  request.max_body_bytes = limits.max_bytes;
  request.on_status = [&](long status) {
    if (status != 200) return false;
    if (!create()) {
      write_errno = errno;
      return false;
    }
    return true;
  };
  request.on_data = [&](const char* data, std::size_t size) {
    if (!write_all(d.fd, data, size)) {
      write_errno = errno;
      return false;
    }
    add_to_digest(hasher, data, size);
    return true;
  };
  request.on_progress = [&](std::uint64_t received, std::uint64_t total) {
    if (installed_ui.cancel_requested && installed_ui.cancel_requested()) {
      cancelled = true;
      return false;
    }
    if (installed_ui.show_progress) installed_ui.show_progress(received, total);
    return true;
  };
  const std::string create_failure = "Cannot create a file in " + limits.directory;
  try {
    service::Response response;
    try {
      response = service::perform(request);
    } catch (const std::exception&) {
      // The transport only saw the write stop; the system's reason is what happened.
      if (write_errno != 0)
        fail_errno(write_errno, d.path.empty() ? create_failure : "Cannot write " + d.path);
      if (cancelled) throw DownloadCancelled();
      throw;
    }
    if (write_errno != 0)
      fail_errno(write_errno, d.path.empty() ? create_failure : "Cannot write " + d.path);
    if (response.status != 200)
      throw std::runtime_error(status_text(response.status, "the program file"));
    if (d.fd < 0 && !create())  // an empty body: on_status never ran
      fail_errno(errno, create_failure);
    if (::fsync(d.fd) != 0) fail_errno(errno, "Cannot write " + d.path);
  } catch (...) {
    discard_download(d);
    throw;
  }
  d.digest = finish_digest(hasher);
  return d;
}

std::string fetch_signature(const std::string& url) {
  std::string body;
  bool too_large = false;
  service::Request request;
  request.url = url;
  request.proxy = service::ProxyMode::environment;
  request.connect_timeout_s = 10;
  request.read_timeout_s = 30;
  request.protocols = "https";
  request.redirect_protocols = "https";
  request.on_status = [](long status) { return status == 200; };
  request.on_data = [&](const char* data, std::size_t size) {
    if (body.size() + size > SIGNATURE_FILE_LIMIT) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  };
  service::Response response;
  try {
    response = service::perform(request);
  } catch (const std::exception&) {
    if (too_large) throw std::runtime_error("Verification failed: the signature file is too large");
    throw;
  }
  if (response.status != 200)
    throw std::runtime_error(status_text(response.status, "the signature file"));
  return body;
}

void install_update(Download& download, const std::string& program,
                    const std::function<void(const std::string& copy)>& after_copy) {
  // A link to the program stays a link; the file it names is what gets replaced.
  std::error_code ec;
  std::string target = program;
  if (std::filesystem::is_symlink(program, ec)) {
    target = std::filesystem::canonical(program, ec).string();
    if (ec) fail_errno(ec.value(), "Cannot resolve " + program);
  }

  // The install keeps its permissions (a 0755 install stays 0755); owner-execute is added so
  // that the restart can run it. Without a file to go by, the owner alone may use it.
  struct stat installed {};
  const mode_t mode =
      (::stat(target.c_str(), &installed) == 0 ? (installed.st_mode & 0777) : 0600) | S_IXUSR;
  if (::fchmod(download.fd, mode) != 0)
    fail_errno(errno, "Cannot set the mode of " + download.path);

  if (::rename(download.path.c_str(), target.c_str()) == 0) {
    ::close(download.fd);
    forget_unfinished(download.path);
    download = Download{};
    return;
  }
  if (errno != EXDEV) fail_errno(errno, "Cannot replace " + target);
  const std::string copy = copy_beside(download.fd, mode, target);
  if (after_copy) after_copy(copy);
  if (::rename(copy.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(copy.c_str());
    forget_unfinished(copy);
    fail_errno(err, "Cannot replace " + target);
  }
  forget_unfinished(copy);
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
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  if (args.empty()) args.push_back(const_cast<char*>(program.c_str()));
  args.push_back(nullptr);
  close_on_exec_from_3();
  // The new image inherits this worker's signal mask; it starts as a fresh start would.
  sigset_t none, old;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &old);
  ::execv(program.c_str(), args.data());
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  fail_errno(err, "Cannot start " + program);
}

}  // namespace update
