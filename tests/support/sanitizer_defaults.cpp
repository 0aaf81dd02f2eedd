// Options for the sanitizer runtimes, linked into every program of a sanitizer build (the
// sanitize and tsan presets) and into nothing else. The end-to-end harness and the isolation
// namespaces start programs with an environment built from scratch, and the harness throws
// a program's standard error away, so ASAN_OPTIONS and a report on stderr would never be
// seen; these compiled-in defaults are. Reports go to files in a directory of the build tree,
// which the test namespaces keep reachable and the test user may write: the one a test run
// names in VERAROVUV_SANITIZER_REPORTS (tests/support/sanitizer_check.sh makes one per test
// and fails the test that leaves a report there), else the build's own catch-all directory.
// Runs before the runtime is ready: no allocation, no intercepted call (getenv is not one).
#include <cstddef>
#include <cstdlib>

namespace {

constexpr std::size_t kSize = 1024;

// Appends text to buf (bounded; a cut-off option only loses its tail).
void append(char* buf, std::size_t& used, const char* text) {
  for (; *text && used + 1 < kSize; ++text) buf[used++] = *text;
  buf[used] = '\0';
}

// "<common>:log_path=<dir>/<kind>"; the runtime adds ".<pid>" to the file name.
const char* options(char* buf, const char* kind, const char* common) {
  const char* dir = std::getenv("VERAROVUV_SANITIZER_REPORTS");
  if (!dir || !*dir) dir = VERAROVUV_SANITIZER_REPORT_DIR;
  std::size_t used = 0;
  append(buf, used, common);
  append(buf, used, ":log_path=");
  append(buf, used, dir);
  append(buf, used, "/");
  append(buf, used, kind);
  return buf;
}

char asan_buf[kSize], ubsan_buf[kSize], lsan_buf[kSize], tsan_buf[kSize];

}  // namespace

extern "C" {

// Visible to the runtimes, which look these hooks up by name.
#define VERAROVUV_HOOK __attribute__((visibility("default"), used))

VERAROVUV_HOOK const char* __asan_default_options() {
  return options(asan_buf, "asan",
                 "detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1"
                 ":strict_string_checks=1:check_initialization_order=1");
}

VERAROVUV_HOOK const char* __ubsan_default_options() {
  return options(ubsan_buf, "ubsan", "print_stacktrace=1:halt_on_error=1");
}

VERAROVUV_HOOK const char* __lsan_default_options() {
  return options(lsan_buf, "lsan", "report_objects=0");
}

VERAROVUV_HOOK const char* __tsan_default_options() {
  return options(tsan_buf, "tsan", "halt_on_error=0:second_deadlock_stack=1:history_size=4");
}

// Leaks the toolkit keeps on purpose; each names a system library, never our code.
VERAROVUV_HOOK const char* __lsan_default_suppressions() {
  return
      // fontconfig keeps its configuration and font-set caches for the process's life and
      // frees them only in FcFini, which the toolkit never calls; reached through the first
      // text widget (the login window's entry) measuring its font.
      "leak:libfontconfig.so\n"
      // pango's font map and its cached font descriptions live as long as the process.
      "leak:libpango-1.0.so\n"
      "leak:libpangoft2-1.0.so\n";
}

// Reports from code that ThreadSanitizer cannot see into.
VERAROVUV_HOOK const char* __tsan_default_suppressions() {
  return
      // GLib is not built with ThreadSanitizer: the lock of a main context that orders a
      // source's attach (any thread) before its dispatch (the UI thread) is invisible to it,
      // so the hand-off of a function posted to the UI thread looks like a race.
      "race:g_main_context_dispatch\n"
      "race:g_source_attach\n";
}

}  // extern "C"
