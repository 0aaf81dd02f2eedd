#include "base/console.h"

#include <cstdio>
#include <iostream>

namespace base {

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

void write_line(const std::string& text, Console to) {
  std::ostream& stream = to == Console::out ? std::cout : std::cerr;
  // One insertion of the whole line: the standard streams write it with one locked call.
  stream << (one_line(text) + "\n") << std::flush;
}

void flush_console() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace base
