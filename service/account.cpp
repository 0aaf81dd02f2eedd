#include "service/account.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/build_settings.h"
#include "base/constants.h"
#include "base/utf8.h"
#include "core/share_link.h"
#include "service/http.h"
#include "text/catalogue.h"

namespace service {

namespace {

std::mutex display_mutex;
std::function<void(const std::string&)> region_display;

// Present, not null and not empty text; other kinds of value count as given.
const nlohmann::json* given_member(const nlohmann::json& answer, const char* key) {
  const auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return nullptr;
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return nullptr;
  return &*it;
}

constexpr std::size_t MAX_ANSWER_BYTES = 1 << 20;

std::mutex retry_mutex;
std::condition_variable retry_wake;
bool retries_ended = false;
bool retry_due_now = false;  // taken by the pause it ends

// Waits the pause unless the retries are ended or a retry is asked for first; answers whether
// to go on.
bool pause_for_retry(std::chrono::seconds pause) {
  std::unique_lock<std::mutex> lock(retry_mutex);
  retry_wake.wait_for(lock, pause, [] { return retries_ended || retry_due_now; });
  retry_due_now = false;
  return !retries_ended;
}

std::mutex failure_mutex;
std::optional<std::string> latest_failure;

void note_failure(std::optional<std::string> failure) {
  std::lock_guard<std::mutex> lock(failure_mutex);
  latest_failure = std::move(failure);
}

// One lookup; the reason it wrote nothing, or nothing when it wrote a configuration.
std::optional<std::string> look_up(const std::string& code);

bool hidden_from_labels(long cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||       // C0, DEL and C1 controls
         cp == 0x061C || cp == 0x200E || cp == 0x200F ||  // bidirectional marks
         cp == 0x2028 || cp == 0x2029 ||                  // line and paragraph separators
         (cp >= 0x202A && cp <= 0x202E) ||                // embeddings and overrides
         (cp >= 0x2066 && cp <= 0x2069);                  // isolates
}

}  // namespace

std::string clean_display_text(const std::string& utf8, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t start = i;
    const long cp = base::next_char(utf8, i);
    if (cp == base::INVALID_CHAR || hidden_from_labels(cp)) continue;
    if (chars == max_chars) {
      out += "\xE2\x80\xA6";  // "…"
      break;
    }
    out.append(utf8, start, i - start);
    ++chars;
  }
  return out;
}

std::chrono::seconds retry_pause(int retry) {
  if (retry <= 0) return std::chrono::seconds(5);
  if (retry == 1) return std::chrono::seconds(10);
  if (retry == 2) return std::chrono::seconds(20);
  return std::chrono::seconds(60);
}

bool wait_before_retry(int retry) { return pause_for_retry(retry_pause(retry)); }

void retry_lookup_now() {
  {
    std::lock_guard<std::mutex> lock(retry_mutex);
    retry_due_now = true;
  }
  retry_wake.notify_all();
}

std::optional<std::string> lookup_failure() {
  std::lock_guard<std::mutex> lock(failure_mutex);
  return latest_failure;
}

void end_lookup_retries() {
  {
    std::lock_guard<std::mutex> lock(retry_mutex);
    retries_ended = true;
  }
  retry_wake.notify_all();
}

bool fetch_config_data(const std::string& code) {
  std::optional<std::string> failure = look_up(code);
  const bool written = !failure;
  note_failure(std::move(failure));
  return written;
}

namespace {

std::optional<std::string> look_up(const std::string& code) {
  // Every failure here is silent but for its reason, kept for the connect's box: the retries
  // and the watchdog are what try again. The code is the user's credential, so it goes
  // nowhere but into the request body.
  try {
    Request request;
    request.method = "POST";
    request.url = base::USERINFO_URL;
    request.body = nlohmann::json{{"code", code}}.dump();
    request.content_type = "application/json";
    request.proxy = ProxyMode::direct;
    request.connect_timeout_s = 10;
    request.read_timeout_s = 10;
    request.total_timeout_s = 30;
    // The code would travel in the clear, and an answer from a plain address is nobody's.
    request.redirect_protocols = "https";
    request.max_body_bytes = MAX_ANSWER_BYTES;
    const Response response = perform(request);
    if (response.status != 200)
      return "the server answered with status " + std::to_string(response.status);

    const nlohmann::json answer = nlohmann::json::parse(response.body);
    if (!answer.is_object()) return std::string("the server's answer is not an object");

    // A region code is text; a zone of any other kind is not shown.
    if (const nlohmann::json* zone = given_member(answer, "zone"); zone && zone->is_string()) {
      update_region_display(zone->get<std::string>());
    }
    // The writer decides what to make of a value that is not text.
    const nlohmann::json* link = given_member(answer, "v2rayurl");
    if (!link) return std::string("the server's answer holds no connection link");
    if (!core::parse_and_write_config(*link))
      return std::string("the server's connection link could not be used");
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::string("the server's answer is not JSON");
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown failure");
  }
}

}  // namespace

std::string region_label_text(const std::string& raw_region_code) {
  const std::string region_code = clean_display_text(raw_region_code);
  const auto row = base::REGION_TO_FLAG.find(region_code);
  const std::string& flag = row != base::REGION_TO_FLAG.end() ? row->second : region_code;
  const std::string key = "region_" + flag;
  std::string name = text::get_message(key);
  if (name.empty() || name == key) name = region_code;
  return text::get_text("current_region") + ": " + name;
}

void set_region_display(std::function<void(const std::string&)> display) {
  std::lock_guard<std::mutex> lock(display_mutex);
  region_display = std::move(display);
}

void update_region_display(const std::string& region_code) {
  std::function<void(const std::string&)> display;
  {
    std::lock_guard<std::mutex> lock(display_mutex);
    display = region_display;
  }
  if (display) display(region_label_text(region_code));
}

}  // namespace service
