#include "base/files.h"

#include <fcntl.h>
#include <glib.h>
#include <glibmm/fileutils.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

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

void fail_errno(int err, const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

void remove_if_present(const std::string& path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) fail_errno(errno, "cannot delete " + path);
}

int write_all(int fd, const char* data, std::size_t size, std::size_t most_per_call) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size < most_per_call ? size : most_per_call);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    if (put == 0) return ENOSPC;  // a write that takes nothing: no room left
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return 0;
}

int sync_to_disk(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int rename_over(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// One fixed name per destination rather than a unique one: a copy left behind by a crash is
// overwritten by the next copy to the same place instead of piling up (in the state
// directory, at every start), and its prefix tells whose it is. One writer per destination
// at a time: the instance lock allows one program per machine, the core lock orders the
// core's copies, and an update runs once per process.
std::string temporary_path(const std::string& destination) {
  const std::filesystem::path to(destination);
  return (to.parent_path() / (".verarovuv_new." + to.filename().string())).string();
}

int open_temporary(const std::string& path) {
  // O_NOFOLLOW: a link planted under the temporary name is never written through.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::string CopyFailure::text() const { return file + ": " + g_strerror(error); }

namespace {

// Copies from_fd into out from offset 0; the failing step and errno, or nothing.
std::optional<std::pair<CopyFailure::Step, int>> copy_content(int from_fd, int out) {
  std::vector<char> buffer(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(from_fd, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::pair{CopyFailure::Step::read, errno};
    if (got == 0) return std::nullopt;
    if (const int err = write_all(out, buffer.data(), static_cast<std::size_t>(got)))
      return std::pair{CopyFailure::Step::write, err};
    at += got;
  }
}

}  // namespace

std::optional<CopyFailure> copy_into_place(int from_fd, const std::string& source_name,
                                           const std::string& destination, mode_t mode,
                                           const CopyHooks& hooks) {
  std::string temporary = temporary_path(destination);
  auto failure = [&](CopyFailure::Step step, int err) {
    const std::string& file = step == CopyFailure::Step::read ? source_name : destination;
    return CopyFailure{step, err, file, temporary};
  };
  const int out =
      hooks.create_temporary ? hooks.create_temporary(temporary) : open_temporary(temporary);
  if (out < 0) return failure(CopyFailure::Step::create, errno);

  std::optional<CopyFailure> first;
  if (const auto copied = copy_content(from_fd, out))
    first = failure(copied->first, copied->second);
  if (!first && ::fchmod(out, mode & 07777) != 0) first = failure(CopyFailure::Step::mode, errno);
  // On disk before the rename, so a power loss leaves the old file or the whole new one.
  if (!first)
    if (const int err = sync_to_disk(out)) first = failure(CopyFailure::Step::write, err);
  if (::close(out) != 0 && !first) first = failure(CopyFailure::Step::write, errno);
  if (!first && hooks.before_rename) {
    try {
      hooks.before_rename(temporary);
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
  }
  if (!first)
    if (const int err = rename_over(temporary, destination))
      first = failure(CopyFailure::Step::rename, err);
  if (first) ::unlink(temporary.c_str());
  return first;
}

}  // namespace base
