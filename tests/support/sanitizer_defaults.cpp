// Options for the sanitizer runtimes, linked into every program of a sanitizer build (the
// sanitize and tsan presets) and into nothing else. The end-to-end harness and the isolation
// namespaces start programs with an environment built from scratch, and the harness throws
// a program's standard error away, so ASAN_OPTIONS and a report on stderr would never be
// seen; these compiled-in defaults are. Reports go to files in a directory of the build tree,
// which the test namespaces keep reachable and the test user may write: the one a test run
// names in VERAROVUV_SANITIZER_REPORTS (tests/support/sanitizer_check.sh makes one per test
// and fails the test that leaves a report there), else the build's own catch-all directory.
// The option hooks run before the C library is set up (no environment yet, no allocation)
// and before the runtime has its shadow memory, so this file is built without
// instrumentation and the per-test directory is set a little later, by a constructor.
#include <dlfcn.h>
#include <sanitizer/common_interface_defs.h>

#include <cstddef>
#include <cstdlib>

namespace {

constexpr std::size_t kSize = 1024;

// Appends text to buf (bounded; a cut-off option only loses its tail).
void append(char* buf, std::size_t& used, const char* text) {
  for (; *text && used + 1 < kSize; ++text) buf[used++] = *text;
  buf[used] = '\0';
}

// "<dir>/<name>"; the runtime adds ".<pid>" to the file name.
const char* report_path(char* buf, const char* dir, const char* name) {
  std::size_t used = 0;
  append(buf, used, dir);
  append(buf, used, "/");
  append(buf, used, name);
  return buf;
}

// "<common>:log_path=<catch-all dir>/<name>".
const char* options(char* buf, const char* name, const char* common) {
  std::size_t used = 0;
  append(buf, used, common);
  append(buf, used, ":log_path=" VERAROVUV_SANITIZER_REPORT_DIR "/");
  append(buf, used, name);
  return buf;
}

char asan_buf[kSize], ubsan_buf[kSize], lsan_buf[kSize], tsan_buf[kSize];

// Once the C library is up: the test's own report directory, when it names one. GCC's
// UndefinedBehaviorSanitizer, a library of its own beside AddressSanitizer, hands its log
// path to AddressSanitizer's copy of the setter and goes on writing to stderr itself; its
// own setter, looked up inside it, routes its reports to their file too.
__attribute__((constructor(101))) void route_reports() {
  const char* dir = std::getenv("VERAROVUV_SANITIZER_REPORTS");
  char buf[kSize];
  if (dir && *dir) __sanitizer_set_report_path(report_path(buf, dir, "report"));
  void* lib = dlopen("libubsan.so.1", RTLD_NOLOAD | RTLD_NOW);
  if (!lib) return;  // UBSan inside the main runtime, or none: the path above holds
  using Setter = void (*)(const char*);
  if (auto set = reinterpret_cast<Setter>(dlsym(lib, "__sanitizer_set_report_path")))
    set(report_path(buf, dir && *dir ? dir : VERAROVUV_SANITIZER_REPORT_DIR, "ubsan"));
  dlclose(lib);
}

}  // namespace

extern "C" {

// Visible to the runtimes, which look these hooks up by name.
#define VERAROVUV_HOOK __attribute__((visibility("default"), used))

VERAROVUV_HOOK const char* __asan_default_options() {
  return options(asan_buf, "report",
                 "detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1"
                 ":print_suppressions=0"
                 ":check_initialization_order=1"
                 // Whole stacks at each allocation: GLib has no frame pointers, and a leak's
                 // suppression must see the frames below it.
                 ":fast_unwind_on_malloc=0");
}

VERAROVUV_HOOK const char* __ubsan_default_options() {
  return options(ubsan_buf, "ubsan", "print_stacktrace=1:halt_on_error=1");
}

// LeakSanitizer inside AddressSanitizer shares its log path: the same file name.
VERAROVUV_HOOK const char* __lsan_default_options() {
  return options(lsan_buf, "report", "report_objects=0:print_suppressions=0");
}

VERAROVUV_HOOK const char* __tsan_default_options() {
  return options(tsan_buf, "report",
                 "halt_on_error=0:second_deadlock_stack=1:history_size=4"
                 // GLib's own threads (the D-Bus worker) and the thread that called into it
                 // share GLib's objects under its futex-based locks, which the runtime cannot
                 // see: the malloc, free or memset that GLib calls on them would all look
                 // unordered. Only such calls from uninstrumented libraries go unchecked; every
                 // access our own code makes still is.
                 ":ignore_noninstrumented_modules=1");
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
      "leak:libpangoft2-1.0.so\n"
      // Made by a shared library's load-time constructor (our program has none in a shared
      // library): GLib's first block of its quark table, which it leaves behind on purpose
      // when the table grows, since readers take no lock.
      "leak:_dl_init\n";
}

// Reports from code ThreadSanitizer cannot see into (not built with it); each names a
// system library's function, never ours.
VERAROVUV_HOOK const char* __tsan_default_suppressions() {
  return
      // A source posted to the UI thread (ui/dispatch.cpp) is made on the posting thread and
      // freed on the UI thread, or with its main context when that goes first; GLib orders
      // both with its context lock, which it takes through futexes ThreadSanitizer does not
      // see: its copying of the callback data and its emptying of the context's source table.
      "race:g_memdup2\n"
      "race:g_hash_table_remove_all\n"
      // std::future's result is handed from the thread that sets it to the one waiting, and
      // freed by whichever lets it go last, through a futex wait inside libstdc++.so.
      "race:std::__future_base::_Result_base::_Deleter\n";
}

}  // extern "C"
