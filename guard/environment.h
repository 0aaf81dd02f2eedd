// Environment check: a display is required, a session bus and a GNOME-like desktop advised.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace guard {

struct EnvironmentFindings {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// The findings for the current environment and home directory (texts from the catalogue).
EnvironmentFindings examine_environment();

// The box for the findings (error or warning, title, text), shown before any program window
// exists; answers false when no box could be shown, and the console form is written instead.
// Installed once at start-up, before check_environment runs.
void set_environment_box(
    std::function<bool(bool error, const std::string& title, const std::string& text)> box);

enum class EnvironmentVerdict {
  passed,  // nothing found, or warnings only (already shown)
  failed,  // an error was shown: the program cannot go on
};

// Shows the findings and says whether the program may go on.
EnvironmentVerdict check_environment();

}  // namespace guard
