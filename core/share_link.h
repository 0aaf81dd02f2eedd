// Share link -> core configuration file.
#pragma once

#include <functional>
#include <map>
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

// Decoded query parameters: first value wins, empty values dropped.
std::map<std::string, std::string> parse_query(const std::string& query);

// Cuts a "vless://" link; throws std::runtime_error for a link without "@" or "?".
// The caller checks the prefix first.
LinkValues read_share_link(const std::string& link);

// The exact bytes of the configuration document for the values.
std::string config_document(const LinkValues& values);

// Writes CONFIG_FILE from the link and runs the follow-up actions. Never throws;
// failures become one "Config Error: " line on standard output.
void parse_and_write_config(const std::string& url_string);

// What the pending autostart connect runs; the main window sets it to connect.
void set_connect_action(std::function<void()> action);

}  // namespace core
