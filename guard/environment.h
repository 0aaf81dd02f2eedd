// Environment check: a display is required, a session bus and a GNOME-like desktop advised.
#pragma once

#include <string>
#include <vector>

#include "base/installed.h"

namespace guard {

struct EnvironmentFindings {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// The findings for the current environment and home directory (texts from the catalogue).
EnvironmentFindings examine_environment();

// The boxes for the findings: the error box for an error, the warning box for a warning, shown
// before any program window exists; a box that answers false (not shown) leaves the console
// form written instead. Installed once at start-up, before check_environment runs.
void set_boxes(base::Boxes boxes);

enum class EnvironmentVerdict {
  passed,  // nothing found, or warnings only (already shown)
  failed,  // an error was shown: the program cannot go on
};

// Shows the findings and says whether the program may go on.
EnvironmentVerdict check_environment();

}  // namespace guard
