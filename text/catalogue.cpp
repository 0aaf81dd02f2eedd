#include "text/catalogue.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/paths.h"

namespace text {

nlohmann::json lang_data = nlohmann::json::object();

namespace {

bool wants_chinese(const std::string& lang) {
  return lang.find("zh_CN") != std::string::npos || lang.find("zh_SG") != std::string::npos;
}

// The string member key of table, or nullptr when the table is no object or the member
// is missing or not a string.
const std::string* string_member(const nlohmann::json& table, const std::string& key) {
  if (!table.is_object()) return nullptr;
  const auto it = table.find(key);
  if (it == table.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

nlohmann::json fallback_table() {
  return {{"app_title", "Tarnel VPN"}, {"messages", nlohmann::json::object()}};
}

nlohmann::json choose_language(const std::string& catalogue_path, const char* lang) {
  std::string bytes;
  try {
    bytes = base::read_whole_file(catalogue_path);
  } catch (const std::exception&) {
    return fallback_table();  // a missing or unreadable catalogue is no reason to stop
  }
  if (!g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
    return fallback_table();

  const nlohmann::json catalogue =
      nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!catalogue.is_object() || !catalogue.contains("en")) return fallback_table();

  if (wants_chinese(lang ? lang : "en_US") && catalogue.contains("zh")) return catalogue["zh"];
  return catalogue["en"];
}

void load_language() {
  lang_data = choose_language(base::resource_path("languages.json"), std::getenv("LANG"));
}

std::string get_text(const std::string& key) {
  const std::string* value = string_member(lang_data, key);
  return value ? *value : key;
}

std::string get_message(const std::string& key) {
  if (!lang_data.is_object()) return key;
  const auto messages = lang_data.find("messages");
  if (messages == lang_data.end()) return key;
  const std::string* value = string_member(*messages, key);
  return value ? *value : key;
}

std::string fill(std::string text, const std::string& name, const std::string& value) {
  const std::string placeholder = "{" + name + "}";
  // Searched on after the value put in, so a value that holds the placeholder stays as it is.
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

}  // namespace text
