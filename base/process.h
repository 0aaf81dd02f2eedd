// Child processes: a command run from an argument vector with a time limit, and how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace base {

// Where the child's standard output goes.
enum class ChildOutput {
  inherit,  // where ours goes
  discard,  // /dev/null
  capture,  // read into ChildEnd::output
};

// Where the child's standard error goes.
enum class ChildErrors { inherit, discard };

// How a child ended.
struct ChildEnd {
  enum class How {
    not_started,  // reason says why (no such program, not executable, ...)
    exited,       // status is the exit status
    signalled,    // status is the signal that ended it
    timed_out,    // still running at the limit: killed with SIGKILL and reaped
  };
  How how = How::not_started;
  int status = 0;
  std::string reason;
  // Standard output when captured: what it wrote up to its end (nothing after a time-out).
  std::string output;

  bool succeeded() const { return how == How::exited && status == 0; }
};

// Runs argv (argv[0] looked up on PATH; no shell) with standard input from /dev/null and no
// descriptor of ours but the standard ones, in a process group of its own and with SIGHUP,
// SIGINT, SIGTERM and SIGTTOU blocked (the session's end must not cut it halfway), and waits
// for it at most limit. Never throws;
// the child is always reaped before it returns. Safe to call from several threads at once.
ChildEnd run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                   ChildOutput output, ChildErrors errors = ChildErrors::inherit);

// What start_child gives the child beyond its argument vector.
struct ChildSetup {
  std::string directory;  // where it runs; ours when empty
  int output_fd = -1;     // its standard output and standard error; /dev/null when -1
};

// Starts argv (argv[0] looked up on PATH; no shell) and returns without waiting for it: the
// child's pid, which the caller reaps, or 0 with why in reason (a failed exec included), no
// child left. The child keeps our standard input, process group and signal mask, every
// signal's handling at its default, and no descriptor of ours but the standard ones (output_fd
// given as its standard output and error). Never throws.
pid_t start_child(const std::vector<std::string>& argv, const ChildSetup& setup,
                  std::string& reason);

// argv as exec and posix_spawn take it: pointers to the strings' characters, then a null
// pointer. The pointers stay valid while the strings live unchanged.
std::vector<char*> c_argv(const std::vector<std::string>& argv);

// A short text for how it ended: the reason, "exited with status 3", "ended by signal 9",
// "stopped after no answer within 10 s".
std::string describe(const ChildEnd& end, std::chrono::milliseconds limit);

}  // namespace base
