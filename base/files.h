// Whole-file reads and writes.
#pragma once

#include <string>

namespace base {

// Replaces path's content with content in one step (written beside it, then renamed), so a
// reader sees the old or the new file, never half of one. A new file gets mode less the
// file-creation mask. Throws std::runtime_error with the reason on failure.
void write_whole_file(const std::string& path, const std::string& content, int mode);

// The whole content of path. Throws std::runtime_error naming the file and the reason.
std::string read_whole_file(const std::string& path);

// Deletes path when it exists. Throws std::runtime_error with the reason on failure.
void remove_if_present(const std::string& path);

}  // namespace base
