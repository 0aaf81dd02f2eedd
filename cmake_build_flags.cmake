# Compiler and linker flags of every build: hardening, and nothing of the build machine's paths
# in what is compiled. tests/e2e/test_package_hardening.py reads the packaged program's ELF for
# each of them, so that a later change to the flags cannot drop one silently.
#
# The sanitizer presets turn hardening off: the sanitizers replace the checked string functions
# and the stack layout themselves.
option(VERAROVUV_HARDENING "PIE, full RELRO, stack protector, _FORTIFY_SOURCE, stack-clash \
protection and (x86-64) CET landing pads" ON)

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)

# Source and build paths reach the objects through __FILE__ and debug information: written as
# ".", two clones in different folders compile to the same bytes. The build tree comes last,
# as it may sit inside the source tree and the last matching map wins.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)

if(VERAROVUV_HARDENING)
  # Every library here is static and ends up in a program, so all code is compiled for a
  # position-independent executable: -fPIE keeps thread-local variables in the executable's
  # own model, where -fPIC would call the dynamic loader for each.
  add_compile_options(-fPIE -fstack-protector-strong)
  add_link_options(-pie -Wl,-z,relro -Wl,-z,now)

  # glibc takes level 3 only from a compiler with __builtin_dynamic_object_size and quietly
  # falls back to 2 otherwise; asking for the level the headers really give keeps the flag
  # honest. A compiler that predefines the macro would warn about a redefinition.
  set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
  check_cxx_source_compiles("#include <cstdio>
#if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
#error level 3 not available
#endif
int main() { return 0; }" HAVE_FORTIFY_SOURCE_3)
  unset(CMAKE_REQUIRED_FLAGS)
  if(HAVE_FORTIFY_SOURCE_3)
    set(FORTIFY_LEVEL 3)
  else()
    set(FORTIFY_LEVEL 2)
  endif()
  # The checks need optimisation; a Debug build would only get the headers' warning.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${FORTIFY_LEVEL}>")

  check_cxx_compiler_flag(-fstack-clash-protection HAVE_STACK_CLASH_PROTECTION)
  if(HAVE_STACK_CLASH_PROTECTION)
    add_compile_options(-fstack-clash-protection)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    check_cxx_compiler_flag(-fcf-protection HAVE_CF_PROTECTION)
    if(HAVE_CF_PROTECTION)
      add_compile_options(-fcf-protection)
    endif()
  endif()
endif()
