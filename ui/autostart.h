// The XDG autostart entry and the autostart choice file.
#pragma once

#include <string>

namespace ui {

// The Exec value for a program path: the path as a Desktop Entry command word, " 1".
std::string exec_value(const std::string& program_path);

// The six-line entry for a program path.
std::string autostart_entry(const std::string& program_path);

// "verarovuv.desktop" in the autostart directory under the home directory's ".config".
std::string autostart_entry_path();

// Writes (ticked) or removes the entry for base::program_path(), then writes the choice
// file. Throws on a failed file operation; a failure before the choice file leaves it as it was.
void apply_autostart(bool ticked);

// apply_autostart() with the main window's check box value (read on the UI thread).
void toggle_autostart();

}  // namespace ui
