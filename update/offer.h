// The update check on its worker, the offer, and the update's sequence after the user's yes.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/installed.h"

namespace update {

// What this module asks of the windows, on the update-check worker.
struct UpdateUi {
  // The offer (question), the restart's notice (info) and the failures (error); each blocks
  // until the user has closed it.
  base::Boxes boxes;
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
// after a failure, which it has shown in the "Update Error" box, or after the user cancelled
// the download in the progress window (no box). offered_version is the version text the
// check offered; the signature must name that version.
void perform_update(const std::string& offered_version);

// The program file on disk is no longer the running one (a package upgrade replaced it): the
// update is refused, since the running program could only restart into a file it did not
// check. program is the program path.
struct ProgramReplaced : std::runtime_error {
  explicit ProgramReplaced(const std::string& program) : std::runtime_error(program) {}
};

// The "Update Error" box's text for a failure of perform_update: what happened in the
// catalogue's words where the failure is one the user can act on or should understand (the
// server stopped sending, an address that is not https, a file larger than an update can be,
// the program file replaced on disk), followed by the technical detail; the detail alone
// otherwise.
std::string update_error_text(const std::exception& failure);

}  // namespace update
