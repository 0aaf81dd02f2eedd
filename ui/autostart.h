// The XDG autostart entry and the autostart choice file.
#pragma once

#include <string>

namespace ui {

// The Exec value for a program path: the path as a Desktop Entry command word, " 1".
std::string exec_value(const std::string& program_path);

// The six-line entry for a program path.
std::string autostart_entry(const std::string& program_path);

// Writes or removes the entry and writes the choice file from the check box's value.
// Throws on a failed file operation.
void toggle_autostart();

}  // namespace ui
