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

#include "base/build_settings.h"
#include "base/constants.h"
#include "base/program.h"
#include "service/http.h"
#include "text/catalogue.h"
#include "update/version.h"

namespace update {

namespace {

UpdateUi installed_ui;

// The download being written, so that a close in the middle can delete it: the process ends
// without waiting for this worker.
std::mutex unfinished_mutex;
std::string unfinished_path;

void note_unfinished(const std::string& path) {
  std::lock_guard<std::mutex> lock(unfinished_mutex);
  unfinished_path = path;
}

constexpr std::size_t CHUNK = 8192;
constexpr const char DOWNLOAD_TEMPLATE[] = "/tmp/verarovuv_newXXXXXX";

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
// download's permission bits. Returns its path.
std::string copy_beside(int from_fd, mode_t mode, const std::string& target) {
  std::string tmpl = (std::filesystem::path(target).parent_path() / ".verarovuv_newXXXXXX");
  const int out = g_mkstemp_full(tmpl.data(), O_WRONLY | O_CLOEXEC, 0600);
  if (out < 0) fail_errno(errno, "Cannot create a file beside " + target);
  auto give_up = [&](int err, const std::string& what) {
    ::close(out);
    ::unlink(tmpl.c_str());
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
    const service::Response response = service::perform(request);
    if (response.status != 200) return;
    const nlohmann::json document = nlohmann::json::parse(response.body);
    if (!document.is_object()) return;
    const auto member = document.find("version");
    const nlohmann::json offered = member != document.end() ? *member : nlohmann::json("0.0.0");
    if (compare_versions(offered, base::CURRENT_VERSION) != 1) return;
    version = offered.get<std::string>();  // a text, or it would not compare as newer
  } catch (...) {
    return;  // nothing is shown or written before the offer
  }
  if (!installed_ui.ask_yes_no) return;
  const std::string text = text::get_message("optional_update_msg") + "\nv" + version;
  if (!installed_ui.ask_yes_no(text::get_message("update_available"), text)) return;
  perform_update(version);
}

void perform_update(const std::string& offered_version) {
  Download download;
  std::string program;
  try {
    const PublicKey key = parse_public_key(base::UPDATE_PUBLIC_KEY);
    // The signature comes first: a wrong key or an older release is refused before the
    // whole file is fetched.
    const Signature sig =
        parse_signature(fetch_signature(std::string(base::UPDATE_URL) + ".minisig"));
    check_signature_comment(key, sig, offered_version, base::CURRENT_VERSION);
    download = download_update(base::UPDATE_URL);
    check_file_signature(key, sig, download.digest);
    program = base::program_path();
    install_update(download, program);
  } catch (const std::exception& e) {
    discard_download(download);
    if (installed_ui.show_error) installed_ui.show_error("Update Error", e.what());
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

Download download_update(const std::string& url) {
  Download d;
  Hasher hasher;
  start_digest(hasher);
  int write_errno = 0;
  service::Request request;
  request.url = url;
  request.proxy = service::ProxyMode::environment;
  request.connect_timeout_s = 10;
  request.read_timeout_s = 30;
  request.on_status = [&](long status) {
    if (status != 200) return false;
    std::string tmpl = DOWNLOAD_TEMPLATE;
    d.fd = g_mkstemp_full(tmpl.data(), O_RDWR | O_CLOEXEC, 0600);
    if (d.fd < 0) {
      write_errno = errno;
      return false;
    }
    d.path = tmpl;
    note_unfinished(d.path);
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
  try {
    const service::Response response = service::perform(request);
    if (write_errno != 0)
      fail_errno(write_errno, d.path.empty() ? std::string("Cannot create a file in /tmp")
                                             : "Cannot write " + d.path);
    if (response.status != 200)
      throw std::runtime_error(status_text(response.status, "the program file"));
    if (d.fd < 0) {  // an empty body: on_status never ran
      std::string tmpl = DOWNLOAD_TEMPLATE;
      d.fd = g_mkstemp_full(tmpl.data(), O_RDWR | O_CLOEXEC, 0600);
      if (d.fd < 0) fail_errno(errno, "Cannot create a file in /tmp");
      d.path = tmpl;
      note_unfinished(d.path);
    }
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

void install_update(Download& download, const std::string& program) {
  struct stat st {};
  if (::fstat(download.fd, &st) != 0) fail_errno(errno, "Cannot read " + download.path);
  if (::fchmod(download.fd, (st.st_mode & 07777) | S_IXUSR) != 0)
    fail_errno(errno, "Cannot set the mode of " + download.path);

  // A link to the program stays a link; the file it names is what gets replaced.
  std::error_code ec;
  std::string target = program;
  if (std::filesystem::is_symlink(program, ec)) {
    target = std::filesystem::canonical(program, ec).string();
    if (ec) fail_errno(ec.value(), "Cannot resolve " + program);
  }

  if (::rename(download.path.c_str(), target.c_str()) == 0) {
    ::close(download.fd);
    download = Download{};
    note_unfinished("");
    return;
  }
  if (errno != EXDEV) fail_errno(errno, "Cannot replace " + target);
  const std::string copy = copy_beside(download.fd, (st.st_mode & 07777) | S_IXUSR, target);
  if (::rename(copy.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(copy.c_str());
    fail_errno(err, "Cannot replace " + target);
  }
  discard_download(download);
}

void discard_download(Download& download) {
  if (download.fd >= 0) ::close(download.fd);
  if (!download.path.empty()) ::unlink(download.path.c_str());
  download = Download{};
  note_unfinished("");
}

void discard_unfinished_download() {
  std::lock_guard<std::mutex> lock(unfinished_mutex);
  if (!unfinished_path.empty()) ::unlink(unfinished_path.c_str());
  unfinished_path.clear();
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
