// Single-instance lock on a fixed file in /tmp.
#pragma once

namespace guard {

inline constexpr const char LOCK_FILE[] = "/tmp/verarovuv.lock";

// Open descriptor holding the instance lock, -1 before it is taken.
extern int lock_file_handle;

// Opens path for writing (an existing file emptied, else created with mode 0666 whatever the
// file-creation mask; no symbolic link followed, close-on-exec, never waiting on a FIFO) and
// takes an exclusive record lock over the whole file without waiting. The descriptor that
// now holds the lock, or -1 when the open or the lock failed.
int take_instance_lock(const char* path);

enum class InstanceCheck {
  held,             // this process holds the lock until it ends
  already_running,  // another process holds it; "Already running" has been printed
};

// Takes the instance lock; prints "Already running" when another process holds it.
InstanceCheck check_single_instance();

}  // namespace guard
