#include "base/library.h"

#include <dlfcn.h>

namespace base {

void* load_library(const char* soname) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) throw std::runtime_error(std::string("cannot load ") + soname + ": " + dlerror());
  return library;
}

void* library_symbol(void* library, const char* soname, const char* name) {
  void* symbol = dlsym(library, name);
  if (!symbol) throw std::runtime_error(std::string("cannot load ") + soname + ": no " + name);
  return symbol;
}

}  // namespace base
