#include "base/process.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd the loop cannot sleep until the child ends; it looks again this often.
constexpr int NO_PIDFD_SLICE_MS = 10;

// The child's standard streams and nothing else of ours: stdin from /dev/null, stdout and
// stderr as asked, every other descriptor closed (including ones another thread opened
// without close-on-exec).
bool child_streams(posix_spawn_file_actions_t& actions, ChildOutput output, ChildErrors errors,
                   int out_write_fd) {
  bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0;
  if (output == ChildOutput::capture)
    ok = ok && posix_spawn_file_actions_adddup2(&actions, out_write_fd, 1) == 0;
  if (output == ChildOutput::discard)
    ok = ok && posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0;
  if (errors == ChildErrors::discard)
    ok = ok && posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
  return ok && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
}

// Every signal starts with its default handling in the child, whatever ours is.
bool default_signals(posix_spawnattr_t& attr) {
  sigset_t all;
  sigfillset(&all);
  return posix_spawnattr_setsigdefault(&attr, &all) == 0;
}

// The child's process group and signals. The signals that end a session must not cut a
// settings step halfway, as the clean-up they start needs it; its time limit still bounds it
// (SIGKILL). A terminal's Ctrl+C or hang-up goes to the foreground process group only, so the
// child gets a group of its own; a logout signals every process of the session at once, so
// the child holds those signals off too (and SIGTTOU, so that its output to a terminal never
// stops it outside the foreground group). Every signal starts with its default handling,
// whatever ours is.
bool child_group_and_signals(posix_spawnattr_t& attr) {
  sigset_t held;
  sigemptyset(&held);
  for (const int s : {SIGHUP, SIGINT, SIGTERM, SIGTTOU}) sigaddset(&held, s);
  return posix_spawnattr_setsigmask(&attr, &held) == 0 && default_signals(attr) &&
         posix_spawnattr_setpgroup(&attr, 0) == 0 &&
         posix_spawnattr_setflags(
             &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) == 0;
}

// A started child's streams and directory: standard input ours, standard output and error
// setup's descriptor or /dev/null, every other descriptor closed.
bool started_streams(posix_spawn_file_actions_t& actions, const ChildSetup& setup) {
  bool ok = setup.directory.empty() ||
            posix_spawn_file_actions_addchdir_np(&actions, setup.directory.c_str()) == 0;
  for (const int fd : {1, 2}) {
    if (setup.output_fd >= 0)
      ok = ok && posix_spawn_file_actions_adddup2(&actions, setup.output_fd, fd) == 0;
    else
      ok = ok && posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0) == 0;
  }
  return ok && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
}

// Spawns argv with the file actions and attributes that streams and attributes add.
// Spawned without copying this process: posix_spawn starts the child in our address space
// until it runs the program, where a fork would first copy every mapping of a large GUI
// process (and stall this process's other threads while it does). 0 or the error number.
template <typename Streams, typename Attributes>
int spawn(const std::vector<std::string>& argv, Streams streams, Attributes attributes,
          pid_t& pid) {
  std::vector<char*> args = c_argv(argv);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return ENOMEM;
  }
  int rc = ENOMEM;
  if (streams(actions) && attributes(attr))
    rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// A running child and our ends of it: the read end of its output pipe when captured, and a
// descriptor that becomes readable when it ends (both -1 when absent).
struct Started {
  pid_t pid = 0;
  int out_fd = -1;
  int pid_fd = -1;
};

// Starts argv with its output as asked; on failure says why in reason and leaves nothing
// open.
bool start(const std::vector<std::string>& argv, ChildOutput output, ChildErrors errors,
           Started& child, std::string& reason) {
  int out_pipe[2] = {-1, -1};
  if (output == ChildOutput::capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    reason = "cannot start " + argv[0] + ": " + g_strerror(errno);
    return false;
  }
  const int rc = spawn(
      argv,
      [&](posix_spawn_file_actions_t& actions) {
        return child_streams(actions, output, errors, out_pipe[1]);
      },
      child_group_and_signals, child.pid);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);  // the child's copy is the only writer left
  if (rc != 0) {
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    reason = "cannot start " + argv[0] + ": " + g_strerror(rc);
    return false;
  }
  child.out_fd = out_pipe[0];
  if (child.out_fd >= 0)
    ::fcntl(child.out_fd, F_SETFL, ::fcntl(child.out_fd, F_GETFL) | O_NONBLOCK);
  // Unavailable on old kernels: then the wait looks again every NO_PIDFD_SLICE_MS.
  child.pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  return true;
}

// Reads what is there without waiting; false once the pipe is at its end (or broken).
bool drain(int fd, std::string& out) {
  char buf[4096];
  while (true) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      out.append(buf, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && errno == EAGAIN;
  }
}

void record_wait_status(int ws, ChildEnd& end) {
  if (WIFEXITED(ws)) {
    end.how = ChildEnd::How::exited;
    end.status = WEXITSTATUS(ws);
  } else {
    end.how = ChildEnd::How::signalled;
    end.status = WTERMSIG(ws);
  }
}

// Sleeps until the child writes or ends, at most left_ms; false when poll fails.
bool sleep_until_news(const Started& child, long left_ms) {
  pollfd fds[2];
  nfds_t n = 0;
  if (child.out_fd >= 0) fds[n++] = {child.out_fd, POLLIN, 0};
  if (child.pid_fd >= 0) fds[n++] = {child.pid_fd, POLLIN, 0};
  const int wait_ms =
      static_cast<int>(child.pid_fd >= 0 ? left_ms : std::min<long>(left_ms, NO_PIDFD_SLICE_MS));
  return ::poll(fds, n, wait_ms) >= 0 || errno == EINTR;
}

// Waits for the child's end until deadline, reading its output meanwhile. True once it is
// reaped, with how it ended in end; false when the deadline (or a failing poll) came first.
bool reaped_by(Started& child, Clock::time_point deadline, ChildEnd& end) {
  while (true) {
    int ws = 0;
    if (::waitpid(child.pid, &ws, WNOHANG) == child.pid) {
      record_wait_status(ws, end);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !sleep_until_news(child, left)) return false;
    if (child.out_fd >= 0 && !drain(child.out_fd, end.output)) {
      ::close(child.out_fd);  // at its end: the child is ending; only the pidfd is left to wait on
      child.out_fd = -1;
    }
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ChildEnd run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                   ChildOutput output, ChildErrors errors) {
  ChildEnd end;
  if (argv.empty()) {
    end.reason = "no program given";
    return end;
  }
  const auto deadline = Clock::now() + limit;
  Started child;
  if (!start(argv, output, errors, child, end.reason)) return end;
  if (!reaped_by(child, deadline, end)) {
    kill_and_reap(child.pid);
    end = ChildEnd{};
    end.how = ChildEnd::How::timed_out;
  } else if (child.out_fd >= 0) {
    // What it wrote before it ended. A descendant that keeps the pipe open is not waited for.
    drain(child.out_fd, end.output);
  }
  if (child.out_fd >= 0) ::close(child.out_fd);
  if (child.pid_fd >= 0) ::close(child.pid_fd);
  return end;
}

pid_t start_child(const std::vector<std::string>& argv, const ChildSetup& setup,
                  std::string& reason) {
  if (argv.empty()) {
    reason = "no program given";
    return 0;
  }
  pid_t pid = 0;
  const int rc = spawn(
      argv, [&](posix_spawn_file_actions_t& actions) { return started_streams(actions, setup); },
      [](posix_spawnattr_t& attr) {
        return default_signals(attr) && posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF) == 0;
      },
      pid);
  if (rc == 0) return pid;
  reason = "cannot start " + argv[0] + ": " + g_strerror(rc);
  return 0;
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  // exec's prototype predates const; it does not change the strings.
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string describe(const ChildEnd& end, std::chrono::milliseconds limit) {
  switch (end.how) {
    case ChildEnd::How::not_started: return end.reason;
    case ChildEnd::How::exited: return "exited with status " + std::to_string(end.status);
    case ChildEnd::How::signalled: return "ended by signal " + std::to_string(end.status);
    case ChildEnd::How::timed_out: break;
  }
  const long ms = static_cast<long>(limit.count());
  const std::string within =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "stopped after no answer within " + within;
}

}  // namespace base
