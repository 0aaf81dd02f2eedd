// Libraries loaded at run time rather than at exec: what only some starts or some desktops
// use, so that the others pay nothing for it.
#pragma once

#include <stdexcept>
#include <string>

namespace base {

// A library loaded by its soname (its symbols kept to itself), and its functions looked up by
// name. Never unloaded: such libraries register types and keep threads.
class Library {
 public:
  // Throws std::runtime_error with the loader's reason.
  explicit Library(const char* soname);

  // Sets fn to the library's function name. Throws std::runtime_error naming the library and
  // the function when it has none.
  template <typename F>
  void find(const char* name, F& fn) const {
    fn = reinterpret_cast<F>(symbol(name));
  }

 private:
  void* symbol(const char* name) const;

  const char* soname_;
  void* handle_;
};

}  // namespace base
