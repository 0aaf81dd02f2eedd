// How the program was started: its command line and the path it was started by.
#pragma once

#include <string>
#include <vector>

namespace base {

// The command line exactly as the program was started (first word included); set once by main.
inline std::vector<std::string> command_line;

// The path the program was started by, made absolute against the working directory and
// normalised lexically, without resolving symbolic links.
std::string program_path();

}  // namespace base
