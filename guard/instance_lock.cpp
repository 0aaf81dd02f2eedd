#include "guard/instance_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace guard {

int lock_file_handle = -1;

int take_instance_lock(const char* path) {
  // O_NOFOLLOW: a link planted in /tmp must not make us truncate someone else's file.
  // O_NONBLOCK: a FIFO planted there would otherwise hold the start until a reader came.
  const int fd =
      ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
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

void check_single_instance() {
  lock_file_handle = take_instance_lock(LOCK_FILE);
  if (lock_file_handle >= 0) return;  // held until the process ends; never unlocked
  std::fputs("Already running\n", stdout);
  std::exit(0);
}

}  // namespace guard
