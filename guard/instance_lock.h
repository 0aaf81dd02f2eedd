// Single-instance lock on a fixed file in /tmp.
#pragma once

namespace guard {

inline constexpr const char LOCK_FILE[] = "/tmp/verarovuv.lock";

// Open descriptor holding the instance lock, -1 before it is taken.
extern int lock_file_handle;

// Returns when this process holds the lock; otherwise prints "Already running" and exits 0.
void check_single_instance();

}  // namespace guard
