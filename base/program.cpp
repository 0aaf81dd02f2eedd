#include "base/program.h"

#include <filesystem>

namespace base {

std::string program_path() {
  const std::string first = command_line.empty() ? std::string() : command_line.front();
  std::filesystem::path p(first);
  if (p.is_relative()) p = std::filesystem::current_path() / p;
  return p.lexically_normal().string();
}

}  // namespace base
