#include "service/account.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/build_settings.h"
#include "base/constants.h"
#include "core/share_link.h"
#include "service/http.h"
#include "service/region.h"

namespace service {

namespace {

// Present, not null and not empty text; other kinds of value count as given.
const nlohmann::json* given_member(const nlohmann::json& answer, const char* key) {
  const auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return nullptr;
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return nullptr;
  return &*it;
}

constexpr std::size_t MAX_ANSWER_BYTES = 1 << 20;

std::mutex failure_mutex;
std::optional<std::string> latest_failure;

void note_failure(std::optional<std::string> failure) {
  std::lock_guard<std::mutex> lock(failure_mutex);
  latest_failure = std::move(failure);
}

// The lookup's request: the code in the body, to the account server only over https.
Request lookup_request(const std::string& code) {
  Request request;
  request.method = "POST";
  request.url = base::USERINFO_URL;
  request.body = nlohmann::json{{"code", code}}.dump();
  request.content_type = "application/json";
  request.proxy = ProxyMode::direct;
  request.connect_timeout_s = 10;
  request.read_timeout_s = 10;
  request.total_timeout_s = LOOKUP_TIME_LIMIT.count();
  // The code would travel in the clear, and an answer from a plain address is nobody's.
  request.redirect_protocols = "https";
  request.max_body_bytes = MAX_ANSWER_BYTES;
  return request;
}

// The answer's region shown and its link written; the reason when nothing was written.
std::optional<std::string> take_answer(const Response& response) {
  if (response.status != 200)
    return "the server answered with status " + std::to_string(response.status);
  const nlohmann::json answer = nlohmann::json::parse(response.body);
  if (!answer.is_object()) return std::string("the server's answer is not an object");
  // A region code is text; a zone of any other kind is not shown.
  if (const nlohmann::json* zone = given_member(answer, "zone"); zone && zone->is_string())
    update_region_display(zone->get<std::string>());
  // The writer decides what to make of a value that is not text.
  const nlohmann::json* link = given_member(answer, "v2rayurl");
  if (!link) return std::string("the server's answer holds no connection link");
  if (!core::parse_and_write_config(*link))
    return std::string("the server's connection link could not be used");
  return std::nullopt;
}

// One lookup; the reason it wrote nothing, or nothing when it wrote a configuration.
std::optional<std::string> look_up(const std::string& code) {
  // Every failure here is silent but for its reason, kept for the connect's box: the retries
  // and the watchdog are what try again. The code is the user's credential, so it goes
  // nowhere but into the request body.
  try {
    return take_answer(perform(lookup_request(code)));
  } catch (const nlohmann::json::exception&) {
    return std::string("the server's answer is not JSON");
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown failure");
  }
}

}  // namespace

std::optional<std::string> lookup_failure() {
  std::lock_guard<std::mutex> lock(failure_mutex);
  return latest_failure;
}

bool fetch_config_data(const std::string& code) {
  std::optional<std::string> failure = look_up(code);
  const bool written = !failure;
  note_failure(std::move(failure));
  return written;
}

}  // namespace service
