// The account lookup: the access code sent, the answer's region shown and its link written.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace service {

// The longest one lookup's request may take, redirects included.
inline constexpr std::chrono::seconds LOOKUP_TIME_LIMIT{30};

// POSTs {"code": code} to USERINFO_URL; shows "zone" and writes "v2rayurl". Silent on failure,
// whose reason lookup_failure() keeps. Answers whether a core configuration was written.
bool fetch_config_data(const std::string& code);

// Why the latest lookup wrote no configuration (the transport's error, the answer's status,
// an answer without a usable link); nothing before the first lookup and after one that wrote.
std::optional<std::string> lookup_failure();

}  // namespace service
