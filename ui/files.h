// Whole-file writes for the state files the windows own.
#pragma once

#include <string>

namespace ui {

// Replaces path's content with content in one step; the new file gets mode less the
// file-creation mask. Throws std::runtime_error with the reason on failure.
void write_whole_file(const std::string& path, const std::string& content, int mode);

// Deletes path when it exists. Throws std::runtime_error with the reason on failure.
void remove_if_present(const std::string& path);

}  // namespace ui
