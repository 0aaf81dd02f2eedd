#include "base/files.h"

#include <glib.h>
#include <glibmm/fileutils.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/glib_error.h"

namespace base {

void write_whole_file(const std::string& path, const std::string& content, int mode) {
  GError* error = nullptr;
  if (!g_file_set_contents_full(path.c_str(), content.data(), static_cast<gssize>(content.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, mode, &error))
    throw_error(error, "cannot write " + path);
}

std::string read_whole_file(const std::string& path) {
  try {
    return Glib::file_get_contents(path);
  } catch (const Glib::Error& e) {
    rethrow(e);  // GLib's message names the file and the reason
  }
}

void remove_if_present(const std::string& path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error("cannot delete " + path + ": " + std::strerror(errno));
}

}  // namespace base
