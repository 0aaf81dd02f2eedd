// What a lower folder asks of the windows: a function (or a struct of them) that main installs
// at start-up and that any thread may call later.
#pragma once

#include <mutex>
#include <utility>

namespace base {

// The one locking rule: the installed value is copied under the lock and called with no lock
// held, since a call may block on a box or on the UI thread, which may itself be installing.
// Before anything is installed, get() gives a default value (empty functions: no window, as in
// tests).
template <typename T>
class Installed {
 public:
  void install(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }

  T get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace base
