// The XDG autostart entry and the autostart choice file.
#pragma once

#include <string>

namespace desktop {

// The Exec value for a program path: the path as a Desktop Entry command word, " 1".
std::string exec_value(const std::string& program_path);

// The six-line entry for a program path.
std::string autostart_entry(const std::string& program_path);

// "verarovuv.desktop" in the autostart directory under the home directory's ".config".
std::string autostart_entry_path();

// Writes (ticked) or removes the entry for base::program_path(), then writes the choice
// file. Throws on a failed file operation; a failure before the choice file leaves it as it was.
void apply_autostart(bool ticked);

// Whether an autostart choice file's content ticks the check box.
bool autostart_choice_ticked(const std::string& content);

// The saved autostart choice; absent or unreadable counts as unticked.
bool read_autostart_choice();

}  // namespace desktop
