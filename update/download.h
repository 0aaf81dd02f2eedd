// Fetching an update: the signature file, and the program file streamed to a private file
// with its digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "update/signature.h"

namespace update {

// A downloaded file in /tmp, still open, with the digest of what was written.
struct Download {
  std::string path;
  int fd = -1;
  Digest digest{};
};

// The bounds of a download; tests make them small.
struct DownloadLimits {
  std::size_t max_bytes = 256 * 1024 * 1024;
  // Less than min_bytes_per_s over slow_time_s ends the download.
  long min_bytes_per_s = 1024;
  long slow_time_s = 30;
  long connect_timeout_s = 10;
  std::string directory = "/tmp";
};

// Who watches a download: given the bytes so far and the announced length (0 when unknown),
// and asked, as it goes, whether the user wants it stopped. Either may be empty.
struct DownloadWatch {
  std::function<void(std::uint64_t received, std::uint64_t total)> show_progress;
  std::function<bool()> cancel_requested;
};

// The user stopped the download from the progress window.
struct DownloadCancelled : std::runtime_error {
  DownloadCancelled() : std::runtime_error("The download was cancelled") {}
};

// Streams url (https only, redirects included) to a new owner-only file
// "<directory>/verarovuv_new<unique>" in chunks of at most 8192 bytes, through the
// environment's proxies, reporting progress to watch and stopping (DownloadCancelled) when it
// asks. Status 200 only; on failure no file is left. A failed write reports the system's
// reason. Throws std::runtime_error with the text the user sees.
Download download_update(const std::string& url, const DownloadLimits& limits = {},
                         const DownloadWatch& watch = {});

// The ".minisig" file at url (status 200, at most SIGNATURE_FILE_LIMIT bytes).
std::string fetch_signature(const std::string& url);

}  // namespace update
