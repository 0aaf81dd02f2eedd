// Share link -> core configuration file.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace core {

// The parts of a share link that reach the configuration.
struct LinkValues {
  std::string user_id;
  std::string server_label;
  std::string public_key;
  std::string short_id;
  std::string server_name;
};

// Form-decodes one name or value: '+' becomes a space, each run of "%XX" escapes is read
// as UTF-8 with U+FFFD for every ill-formed sequence, a '%' without two hex digits stays.
std::string form_decode(const std::string& text);

// Decoded query parameters: first value wins, empty values dropped.
std::map<std::string, std::string> parse_query(const std::string& query);

// Removes every "www." in one pass from left to right.
std::string remove_www(const std::string& text);

// Cuts a "vless://" link; throws std::runtime_error for a link without "@" or "?".
// The caller checks the prefix first.
LinkValues read_share_link(const std::string& link);

// The exact bytes of the configuration document for the values. Throws when a value is
// not valid UTF-8.
std::string config_document(const LinkValues& values);

// Writes CONFIG_FILE from the link; answers whether it was written. Never throws; failures
// become one "Config Error: " line on standard output.
bool parse_and_write_config(const std::string& url_string);
inline bool parse_and_write_config(const char* url_string) {
  return parse_and_write_config(std::string(url_string));
}

// The same for the "v2rayurl" value of an account answer: a JSON string proceeds as
// above, any other JSON value gives the "Config Error: " line.
bool parse_and_write_config(const nlohmann::json& value);

}  // namespace core
