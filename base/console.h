// Lines on the console for the user running the program from a terminal.
#pragma once

#include <string>

namespace base {

enum class Console { out, err };

// text with each line end inside it turned into a space.
std::string one_line(std::string text);

// Writes text as one line (line ends inside it flattened) in a single write, then flushes,
// so that lines of concurrent callers never mix.
void write_line(const std::string& text, Console to = Console::out);

// Hands everything written so far to the system: standard output and standard error, and
// every other C stream, before an end that runs no destructors (_exit).
void flush_console();

}  // namespace base
