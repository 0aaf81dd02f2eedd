// The update check on its worker, and the self-replacement after the user's yes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "update/signature.h"

namespace update {

// The boxes this module asks for; each blocks until the user has closed it.
struct UpdateUi {
  std::function<bool(const std::string& title, const std::string& text)> ask_yes_no;
  std::function<void(const std::string& title, const std::string& text)> show_info;
  std::function<void(const std::string& title, const std::string& text)> show_error;
  // The download's progress window. Each returns at once: opened as the download starts,
  // given the bytes so far and the announced length (0 when unknown), closed when it ends.
  std::function<void()> open_progress;
  std::function<void(std::uint64_t received, std::uint64_t total)> show_progress;
  std::function<void()> close_progress;
  // True once the user has asked the progress window to stop the download.
  std::function<bool()> cancel_requested;
};

// Installed once at start-up, before any worker runs.
void set_update_ui(UpdateUi ui);

// False for a build without an update key or without the update addresses: such a build
// (one whose updates come from a package manager) makes no check at all.
bool update_check_enabled(std::string_view public_key, std::string_view version_url,
                          std::string_view update_url);

// On the update-check worker: asks the update server for the newest version and offers it.
// Everything before the offer fails silently.
void update_checker();

// After a yes: download, verify, put in place of the program file, restart. Returns only
// after a failure, which it has shown in the "Update Error" box. offered_version is the
// version text the check offered; the signature must name that version.
void perform_update(const std::string& offered_version);

// The "Update Error" box's text for a failure of perform_update: what happened in the
// catalogue's words where the failure is one the user can act on or should understand (the
// server stopped sending, an address that is not https, a file larger than an update can be,
// the program file replaced on disk), followed by the technical detail; the detail alone
// otherwise.
std::string update_error_text(const std::exception& failure);

// Deletes the files of an update still under way (the download in /tmp and a copy being
// written beside the program), for a close that ends the process meanwhile.
void discard_unfinished_download();

// The pieces of perform_update; each throws std::runtime_error with the text the user sees.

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

// The program file on disk is no longer the running one (a package upgrade replaced it): the
// update is refused, since the running program could only restart into a file it did not
// check. program is the program path.
struct ProgramReplaced : std::runtime_error {
  explicit ProgramReplaced(const std::string& program) : std::runtime_error(program) {}
};

// The user stopped the download from the progress window.
struct DownloadCancelled : std::runtime_error {
  DownloadCancelled() : std::runtime_error("The download was cancelled") {}
};

// Streams url (https only, redirects included) to a new owner-only file
// "<directory>/verarovuv_new<unique>" in chunks of at most 8192 bytes, through the
// environment's proxies, reporting progress to the installed UI and stopping when it asks.
// Status 200 only; on failure no file is left. A failed write reports the system's reason.
Download download_update(const std::string& url, const DownloadLimits& limits = {});

// The ".minisig" file at url (status 200, at most SIGNATURE_FILE_LIMIT bytes).
std::string fetch_signature(const std::string& url);

// Adds owner-execute to the download and puts it in place of the program file with one
// rename; across file systems through a flushed copy in the program's directory. A program
// path that is a symbolic link keeps the link: the file it names is replaced. The download is
// closed and gone afterwards; on failure the program file is as it was. The new file takes
// the replaced file's permission bits plus owner-execute. after_copy, when given, runs once
// the copy across file systems is written and before it is renamed (for tests).
void install_update(Download& download, const std::string& program,
                    const std::function<void(const std::string& copy)>& after_copy = {});

// Closes the download's descriptor and removes its file, when there is one.
void discard_download(Download& download);

// Replaces the process image with program and argv, the environment unchanged, no descriptor
// beyond the standard three kept. Returns only by throwing, with the system's reason.
void restart_program(const std::string& program, const std::vector<std::string>& argv);

}  // namespace update
