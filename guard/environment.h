// Environment check: a display is required, a session bus and a GNOME-like desktop advised.
#pragma once

#include <string>
#include <vector>

namespace guard {

struct EnvironmentFindings {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// The findings for the current environment and home directory (texts from the catalogue).
EnvironmentFindings examine_environment();

// Shows the findings; exits 1 after an error, returns after warnings.
void check_environment();

}  // namespace guard
