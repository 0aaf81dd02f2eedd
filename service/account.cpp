#include "service/account.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/build_settings.h"
#include "app/constants.h"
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

}  // namespace

void fetch_config_data(const std::string& code) {
  // Every failure here is silent: the watchdog is what tries again. The code is the user's
  // credential, so it goes nowhere but into the request body.
  try {
    Request request;
    request.method = "POST";
    request.url = app::USERINFO_URL;
    request.body = nlohmann::json{{"code", code}}.dump();
    request.content_type = "application/json";
    request.proxy = ProxyMode::direct;
    request.connect_timeout_s = 10;
    request.read_timeout_s = 10;
    const Response response = perform(request);
    if (response.status != 200) return;

    const nlohmann::json answer = nlohmann::json::parse(response.body);
    if (!answer.is_object()) return;

    // A region code is text; a zone of any other kind is not shown.
    if (const nlohmann::json* zone = given_member(answer, "zone"); zone && zone->is_string()) {
      update_region_display(zone->get<std::string>());
    }
    // The writer decides what to make of a value that is not text.
    if (const nlohmann::json* link = given_member(answer, "v2rayurl"))
      core::parse_and_write_config(*link);
  } catch (...) {
  }
}

std::string region_label_text(const std::string& region_code) {
  const auto row = app::REGION_TO_FLAG.find(region_code);
  const std::string& flag = row != app::REGION_TO_FLAG.end() ? row->second : region_code;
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
