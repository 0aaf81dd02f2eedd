// Version texts and their order.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace update {

// 1 when first is newer than second, -1 when older, 0 when both are equal or either cannot
// be read. A version text is pieces separated by "."; each piece a decimal whole number with
// optional white space around it and one leading sign; any number of digits. A longer list
// with an equal beginning is newer. A value that is not text cannot be read.
int compare_versions(const nlohmann::json& first, const nlohmann::json& second);

// The longest version text an offer may show.
constexpr std::size_t OFFER_VERSION_MAX_CHARS = 64;

// True when text may be shown in the offer: valid UTF-8 of at most OFFER_VERSION_MAX_CHARS
// characters on a single line: no control character but tab, and a line end ("\n" or
// "\r\n") only as its very end, since a document may close the text with one.
bool offerable_version_text(std::string_view text);

}  // namespace update
