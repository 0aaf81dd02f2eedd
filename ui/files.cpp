#include "ui/files.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ui {

void write_whole_file(const std::string& path, const std::string& content, int mode) {
  GError* error = nullptr;
  // Written beside the target and renamed over it, so a reader never sees half a file.
  if (!g_file_set_contents_full(path.c_str(), content.data(), static_cast<gssize>(content.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, mode, &error)) {
    std::string reason = error ? error->message : "cannot write " + path;
    g_clear_error(&error);
    throw std::runtime_error(reason);
  }
}

void remove_if_present(const std::string& path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error("cannot delete " + path + ": " + std::strerror(errno));
}

}  // namespace ui
