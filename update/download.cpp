#include "update/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/files.h"
#include "service/http.h"
#include "update/install.h"

namespace update {

namespace {

constexpr std::size_t CHUNK = 8192;
constexpr const char DOWNLOAD_NAME[] = "verarovuv_newXXXXXX";

std::string status_text(long status, const char* what) {
  return "The update server answered " + std::to_string(status) + " instead of 200 for " + what;
}

// The request for the program file within limits, its callbacks not yet set.
service::Request download_request(const std::string& url, const DownloadLimits& limits) {
  service::Request request;
  request.url = url;
  request.proxy = service::ProxyMode::environment;
  request.protocols = "https";
  request.redirect_protocols = "https";
  request.connect_timeout_s = limits.connect_timeout_s;
  request.read_timeout_s = limits.slow_time_s;
  request.min_bytes_per_s = limits.min_bytes_per_s;
  request.max_body_bytes = limits.max_bytes;
  return request;
}

// What the request's callbacks share while the download runs. Never moved: they hold it.
struct Transfer {
  explicit Transfer(const std::string& dir) : directory(dir) { start_digest(hasher); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The file in directory, noted as unfinished; false with errno set when it cannot be made.
  bool create() {
    std::string tmpl = directory + "/" + DOWNLOAD_NAME;
    file.fd = create_unfinished(tmpl, O_RDWR | O_CLOEXEC);
    if (file.fd >= 0) file.path = tmpl;
    return file.fd >= 0;
  }

  // What a failed creation or write is called: the file, or its directory before it exists.
  std::string write_failure() const {
    return file.path.empty() ? "Cannot create a file in " + directory : "Cannot write " + file.path;
  }

  const std::string directory;
  Download file;
  Hasher hasher;
  int write_errno = 0;  // the system's reason a creation or write failed, 0 while none has
  bool cancelled = false;
};

// The file is made once the status is 200; each chunk is written and added to the digest;
// the progress goes to watch, which may stop the transfer.
void attach_callbacks(service::Request& request, Transfer& t, const DownloadWatch& watch) {
  request.on_status = [&t](long status) {
    if (status != 200) return false;
    if (!t.create()) {
      t.write_errno = errno;
      return false;
    }
    return true;
  };
  request.on_data = [&t](const char* data, std::size_t size) {
    t.write_errno = base::write_all(t.file.fd, data, size, CHUNK);
    if (t.write_errno != 0) return false;
    add_to_digest(t.hasher, data, size);
    return true;
  };
  request.on_progress = [&t, watch](std::uint64_t received, std::uint64_t total) {
    if (watch.cancel_requested && watch.cancel_requested()) {
      t.cancelled = true;
      return false;
    }
    if (watch.show_progress) watch.show_progress(received, total);
    return true;
  };
}

// Throws what stopped the transfer, in the words the user sees: a failed creation or write
// with the system's reason (the transport only saw the write stop), the user's cancel (only
// a failed transport, status empty, can have been cancelled), a status other than 200.
// Returns when none of these applies.
void throw_if_stopped(const Transfer& t, const std::optional<long>& status) {
  if (t.write_errno != 0) base::fail_errno(t.write_errno, t.write_failure());
  if (!status && t.cancelled) throw DownloadCancelled();
  if (status && *status != 200) throw std::runtime_error(status_text(*status, "the program file"));
}

// Runs the transfer; afterwards the file is whole and on disk, or the failure is thrown.
void receive(const service::Request& request, Transfer& t) {
  service::Response response;
  try {
    response = service::perform(request);
  } catch (const std::exception&) {
    throw_if_stopped(t, std::nullopt);
    throw;
  }
  throw_if_stopped(t, response.status);
  if (t.file.fd < 0 && !t.create())  // an empty body: on_status never ran
    base::fail_errno(errno, t.write_failure());
  if (const int err = base::sync_to_disk(t.file.fd)) base::fail_errno(err, t.write_failure());
}

}  // namespace

Download download_update(const std::string& url, const DownloadLimits& limits,
                         const DownloadWatch& watch) {
  Transfer t(limits.directory);
  service::Request request = download_request(url, limits);
  attach_callbacks(request, t, watch);
  try {
    receive(request, t);
  } catch (...) {
    discard_download(t.file);
    throw;
  }
  t.file.digest = finish_digest(t.hasher);
  return std::move(t.file);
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

}  // namespace update
