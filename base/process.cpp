#include "base/process.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd the loop cannot sleep until the child ends; it looks again this often.
constexpr int NO_PIDFD_SLICE_MS = 10;

GSpawnFlags spawn_flags(ChildOutput output, ChildErrors errors) {
  // The child is reaped here with waitpid rather than by a GLib child watch: a watch needs
  // GLib's worker thread, which a forked copy of the process does not have.
  int flags = G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES;
  if (output == ChildOutput::inherit) flags |= G_SPAWN_CHILD_INHERITS_STDOUT;
  if (output == ChildOutput::discard) flags |= G_SPAWN_STDOUT_TO_DEV_NULL;
  flags |=
      errors == ChildErrors::discard ? G_SPAWN_STDERR_TO_DEV_NULL : G_SPAWN_CHILD_INHERITS_STDERR;
  return static_cast<GSpawnFlags>(flags);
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

}  // namespace

ChildEnd run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                   ChildOutput output, ChildErrors errors) {
  ChildEnd end;
  if (argv.empty()) {
    end.reason = "no program given";
    return end;
  }
  const auto deadline = Clock::now() + limit;
  std::vector<const gchar*> args;
  for (const std::string& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);

  GPid pid = 0;
  gint out_fd = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(args.data()), nullptr,
                                spawn_flags(output, errors), nullptr, nullptr, &pid, nullptr,
                                output == ChildOutput::capture ? &out_fd : nullptr, nullptr,
                                &error)) {
    end.reason = take_error_message(error, "cannot start " + argv[0]);
    return end;
  }
  if (out_fd >= 0) ::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) | O_NONBLOCK);
  // Becomes readable when the child ends. Unavailable on old kernels: then the loop looks.
  const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  bool reaped = false;
  while (!reaped) {
    int ws = 0;
    const pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) {
      record_wait_status(ws, end);
      reaped = true;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fds[2];
    nfds_t n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (pid_fd >= 0) fds[n++] = {pid_fd, POLLIN, 0};
    const int wait_ms =
        static_cast<int>(pid_fd >= 0 ? left : std::min<long>(left, NO_PIDFD_SLICE_MS));
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) break;
    if (out_fd >= 0 && !drain(out_fd, end.output)) {
      ::close(out_fd);  // at its end: the child is ending; only the pidfd is left to wait on
      out_fd = -1;
    }
  }
  if (!reaped) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    end = ChildEnd{};
    end.how = ChildEnd::How::timed_out;
  } else if (out_fd >= 0) {
    // What it wrote before it ended. A descendant that keeps the pipe open is not waited for.
    drain(out_fd, end.output);
  }
  if (out_fd >= 0) ::close(out_fd);
  if (pid_fd >= 0) ::close(pid_fd);
  g_spawn_close_pid(pid);
  return end;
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
