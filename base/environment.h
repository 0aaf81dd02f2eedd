// The process's environment variables.
#pragma once

#include <optional>
#include <string>

namespace base {

// The variable's value; none when it is unset (an empty value is a value).
std::optional<std::string> environment_value(const char* name);

}  // namespace base
