#include "guard/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/console.h"

namespace guard {

int lock_file_handle = -1;

namespace {

// The lock file, opened for writing and emptied; created readable and writable by everyone
// when missing, so that any user can take the lock once no instance runs. -1 on failure.
int open_lock_file(const char* path) {
  // O_NOFOLLOW: a link planted in /tmp must not make us truncate someone else's file.
  // O_NONBLOCK: a FIFO planted there would otherwise hold the start until a reader came.
  const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // Two rounds suffice: a file that vanishes between our opens was removed by hand.
  for (int round = 0; round < 2; ++round) {
    // An existing file first, without O_CREAT: Linux refuses an O_CREAT open of another
    // user's file in a sticky world-writable directory (fs.protected_regular).
    int fd = ::open(path, flags | O_TRUNC);
    if (fd >= 0) {
      ::fchmod(fd, 0666);  // mends a file of ours made before; another user's is theirs
      return fd;
    }
    if (errno != ENOENT) return -1;
    fd = ::open(path, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      // The mode is set explicitly, whatever the file-creation mask took away.
      if (::fchmod(fd, 0666) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    }
    // Another start created it between our two opens: take turns on that file.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

int take_instance_lock(const char* path) {
  const int fd = open_lock_file(path);
  if (fd < 0) return -1;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end of the file, however long it gets
  if (::fcntl(fd, F_SETLK, &whole) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

InstanceCheck check_single_instance() {
  lock_file_handle = take_instance_lock(LOCK_FILE);
  // Held until the process ends; never unlocked.
  if (lock_file_handle >= 0) return InstanceCheck::held;
  base::write_line("Already running");
  return InstanceCheck::already_running;
}

}  // namespace guard
