// What a lower folder asks of the windows: a function (or a struct of them, the boxes among
// them) that main installs at start-up and that any thread may call later.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace base {

// A message box a lower folder asks the windows for: it blocks its caller until the user has
// answered it. Asked on a worker, the UI thread shows it and the worker waits; asked on the UI
// thread, it runs in place. Once the session is ending, every box answers at once.
using Box = std::function<bool(const std::string& title, const std::string& text)>;

// The boxes, one shape for every folder that shows any. Each may be empty (no window, as in
// tests): nothing is shown then. A caller names the ones it gives ({.error = ...}); the empty
// initializers leave the others empty without a warning.
struct Boxes {
  Box info{};      // answers whether it was shown
  Box warning{};   // answers whether it was shown
  Box error{};     // answers whether it was shown
  Box question{};  // true only for an explicit yes
};

// Asks for box when there is one; false when there is none.
inline bool ask(const Box& box, const std::string& title, const std::string& text) {
  return box && box(title, text);
}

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
