/*
 * The constructor throws when dlopen fails, so symbol has a loaded handle to search in any
 * constructed Library.
 */
#include "base/library.h"

#include <dlfcn.h>

namespace base {

// soname_ keeps the pointer, not a copy, so the string must outlive the object.
Library::Library(const char* soname)
    : soname_(soname), handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  if (!handle_) throw std::runtime_error(std::string("cannot load ") + soname + ": " + dlerror());
}

void* Library::symbol(const char* name) const {
  void* found = dlsym(handle_, name);
  if (!found) throw std::runtime_error(std::string("cannot load ") + soname_ + ": no " + name);
  return found;
}

}  // namespace base
