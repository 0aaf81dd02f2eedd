// Libraries loaded at run time rather than at exec: what only some starts or some desktops
// use, so that the others pay nothing for it.
#pragma once

#include <stdexcept>
#include <string>

namespace base {

// Loads the library by its soname (its symbols kept to itself). Never unloaded: such
// libraries register types and keep threads. Throws std::runtime_error with the loader's reason.
void* load_library(const char* soname);

// The address of the library's symbol name as a function of type F. Throws
// std::runtime_error naming the library and the symbol when it has none.
void* library_symbol(void* library, const char* soname, const char* name);
template <typename F>
void find_symbol(void* library, const char* soname, const char* name, F& fn) {
  fn = reinterpret_cast<F>(library_symbol(library, soname, name));
}

}  // namespace base
