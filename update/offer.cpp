#include "update/offer.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/build_settings.h"
#include "base/constants.h"
#include "base/installed.h"
#include "base/program.h"
#include "service/http.h"
#include "text/catalogue.h"
#include "update/download.h"
#include "update/install.h"
#include "update/signature.h"
#include "update/version.h"

namespace update {

namespace {

base::Installed<UpdateUi> installed_ui;

constexpr std::size_t VERSION_ANSWER_LIMIT = 64 * 1024;

// The progress window for the download's duration, closed on every way out.
struct ProgressWindow {
  explicit ProgressWindow(const UpdateUi& ui) : ui(ui) {
    if (ui.open_progress) ui.open_progress();
  }
  ~ProgressWindow() {
    if (ui.close_progress) ui.close_progress();
  }
  const UpdateUi& ui;
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;
};

}  // namespace

void set_update_ui(UpdateUi ui) { installed_ui.install(std::move(ui)); }

bool update_check_enabled(std::string_view public_key, std::string_view version_url,
                          std::string_view update_url) {
  return !public_key.empty() && !version_url.empty() && !update_url.empty();
}

namespace {

// The version document's request: small, quick, and from the update server only over https.
service::Request version_request() {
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
  return request;
}

// The version the update server offers when it is newer than this build and fits in the
// offer's box; nothing otherwise, and nothing on any failure.
std::optional<std::string> newer_version() {
  try {
    const service::Response response = service::perform(version_request());
    if (response.status != 200) return std::nullopt;
    const nlohmann::json document = nlohmann::json::parse(response.body);
    if (!document.is_object()) return std::nullopt;
    const auto member = document.find("version");
    const nlohmann::json offered = member != document.end() ? *member : nlohmann::json("0.0.0");
    if (compare_versions(offered, base::CURRENT_VERSION) != 1) return std::nullopt;
    std::string version = offered.get<std::string>();  // a text, or it would not compare as newer
    if (!offerable_version_text(version)) return std::nullopt;
    return version;
  } catch (...) {
    return std::nullopt;  // nothing is shown or written before the offer
  }
}

}  // namespace

void update_checker() {
  if (!update_check_enabled(base::UPDATE_PUBLIC_KEY, base::VERSION_URL, base::UPDATE_URL)) return;
  const std::optional<std::string> version = newer_version();
  if (!version) return;
  const std::string text = text::get_message("optional_update_msg") + "\nv" + *version;
  if (!base::ask(installed_ui.get().boxes.question, text::get_message("update_available"), text))
    return;
  perform_update(*version);
}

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

namespace {

// The program path, once checked to name the running program's file: replacing some other
// file would leave the running program as it is and restart the wrong one.
std::string running_program() {
  const std::string program = base::program_path();
  if (base::running_file_replaced()) throw ProgramReplaced(program);
  if (!base::is_running_file(program))
    throw std::runtime_error("The program path " + program +
                             " does not name the running program's file " +
                             base::executable_path() + "; nothing was replaced");
  return program;
}

// The signed update downloaded into download, checked, and put in place of the program file;
// the program path. Throws what went wrong, the download left for the caller to discard.
std::string download_and_install(const UpdateUi& ui, const std::string& offered_version,
                                 Download& download) {
  // Replaced on disk already: nothing to download, whatever the server offers.
  if (base::running_file_replaced()) throw ProgramReplaced(base::program_path());
  const PublicKey key = parse_public_key(base::UPDATE_PUBLIC_KEY);
  // The signature comes first: a wrong key or an older release is refused before the whole
  // file is fetched.
  const Signature sig =
      parse_signature(fetch_signature(std::string(base::UPDATE_URL) + ".minisig"));
  check_signature_comment(key, sig, offered_version, base::CURRENT_VERSION);
  {
    const ProgressWindow window(ui);
    download = download_update(base::UPDATE_URL, {}, {ui.show_progress, ui.cancel_requested});
  }
  check_file_signature(key, sig, download.digest);
  const std::string program = running_program();
  install_update(download, program);
  return program;
}

}  // namespace

void perform_update(const std::string& offered_version) {
  const UpdateUi ui = installed_ui.get();
  Download download;
  std::string program;
  try {
    program = download_and_install(ui, offered_version, download);
  } catch (const DownloadCancelled&) {
    discard_download(download);
    return;  // the user's own choice: nothing to report
  } catch (const std::exception& e) {
    discard_download(download);
    base::ask(ui.boxes.error, "Update Error", update_error_text(e));
    return;
  }
  base::ask(ui.boxes.info, "Update", "Update complete! Restarting...");
  try {
    restart_program(program, base::command_line);
  } catch (const std::exception& e) {
    // The new file is in place already; the next start runs it.
    base::ask(ui.boxes.error, "Update Error", e.what());
  }
}

}  // namespace update
