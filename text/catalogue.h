// The text catalogue.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace text {

// The chosen language table; empty until load_language() runs (every lookup gives its key).
extern nlohmann::json lang_data;

// Chooses the table for LANG from "languages.json"; the fallback table on any failure.
void load_language();

// The table load_language() would choose from the catalogue file at path for a LANG
// value (nullptr: unset). Never throws.
nlohmann::json choose_language(const std::string& catalogue_path, const char* lang);

// The fallback table: {"app_title": "Tarnel VPN", "messages": {}}.
nlohmann::json fallback_table();

std::string get_text(const std::string& key);
std::string get_message(const std::string& key);

// The catalogue text with every "{name}" in it replaced by value.
std::string fill(std::string text, const std::string& name, const std::string& value);

}  // namespace text
