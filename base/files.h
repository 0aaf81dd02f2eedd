// Whole-file reads and writes, and a durable copy into place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace base {

// Replaces path's content with content in one step (written beside it, then renamed), so a
// reader sees the old or the new file, never half of one. A new file gets mode less the
// file-creation mask. Throws std::runtime_error with the reason on failure.
void write_whole_file(const std::string& path, const std::string& content, int mode);

// The whole content of path. Throws std::runtime_error naming the file and the reason.
std::string read_whole_file(const std::string& path);

// Throws std::runtime_error: what, then the system's reason for the error number err.
[[noreturn]] void fail_errno(int err, const std::string& what);

// Deletes path when it exists. Throws std::runtime_error with the reason on failure.
void remove_if_present(const std::string& path);

// Writes all of data to fd, at most most_per_call bytes per write, again after EINTR and
// after a short write. 0 once all is written, else the system's error number; a write that
// takes nothing counts as no room left (ENOSPC).
int write_all(int fd, const char* data, std::size_t size,
              std::size_t most_per_call = static_cast<std::size_t>(-1));

// Flushes fd's file to disk. 0 once it is there, else the system's error number.
int sync_to_disk(int fd);

// Renames from over to in one step, so that a reader of to sees the old file or the new one.
// 0 once done, else the system's error number: EXDEV where the two are on different file
// systems, which copy_into_place serves.
int rename_over(const std::string& from, const std::string& to);

// The temporary file copy_into_place writes before it renames it over destination:
// ".verarovuv_new.<name>" in the destination's directory.
std::string temporary_path(const std::string& destination);

// The first failure of copy_into_place: the step, the system's error number, and the file
// it concerns (source_name for a read, else the destination, whose name stands for its
// temporary file).
struct CopyFailure {
  enum class Step { create, read, write, mode, rename };
  Step step;
  int error;
  std::string file;
  std::string temporary;

  // "file: the system's reason".
  std::string text() const;
};

struct CopyHooks {
  // Makes the temporary file: given temporary_path(destination) in temporary, it answers a
  // descriptor open for writing (-1 with errno set on failure), with temporary naming the file
  // it made. Without one, open_temporary makes the fixed name, which suits a directory that
  // only its owner writes in (the state directory). A directory that others may write in
  // wants a uniquely named file created exclusively, or a name planted there beforehand
  // (a hard link to another file) would be written through.
  std::function<int(std::string& temporary)> create_temporary;
  // Runs once the copy is whole, has its mode, is on disk and closed, before the rename. What
  // it throws passes through, the temporary file removed.
  std::function<void(const std::string& temporary)> before_rename;
};

// Opens path for writing, created owner-only when missing and truncated, never through a
// symbolic link. The descriptor, or -1 with errno set.
int open_temporary(const std::string& path);

// Copies everything from from_fd (a regular file, read from its start with pread: its offset
// is left alone; source_name names it in a failure) to temporary_path(destination), sets the
// permission bits mode & 07777, flushes the copy to disk and renames it over destination, so
// that destination is the old file or the whole new one, even after a power loss. On any
// failure the temporary file is removed and destination is as it was; nothing on success.
std::optional<CopyFailure> copy_into_place(int from_fd, const std::string& source_name,
                                           const std::string& destination, mode_t mode,
                                           const CopyHooks& hooks = {});

}  // namespace base
