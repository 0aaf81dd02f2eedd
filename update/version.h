// Version texts and their order.
#pragma once

#include <nlohmann/json.hpp>

namespace update {

// 1 when first is newer than second, -1 when older, 0 when both are equal or either cannot
// be read. A version text is pieces separated by "."; each piece a decimal whole number with
// optional white space around it and one leading sign; any number of digits. A longer list
// with an equal beginning is newer. A value that is not text cannot be read.
int compare_versions(const nlohmann::json& first, const nlohmann::json& second);

}  // namespace update
