#include "base/process_end.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace base {

namespace {

// Guards the claims below.
std::mutex end_mutex;
std::condition_variable exec_released;
bool exec_claimed = false;
bool session_end_claimed = false;

// Read in the signal handler: lock-free atomics only. The exec's thread while it is claimed,
// else 0; and whether a session-end signal has been seen.
std::atomic<pid_t> exec_thread{0};
std::atomic<bool> signal_seen{false};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The handlers wrapped, per signal.
struct sigaction wrapped[NSIG];

void take_session_signal(int sig, siginfo_t* info, void* context) {
  // The order matters: the exec stores its thread, then reads signal_seen; this stores
  // signal_seen, then reads the thread. One of the two always sees the other's store.
  signal_seen = true;
  if (const pid_t thread = exec_thread.load()) {
    ::syscall(SYS_tgkill, ::getpid(), thread, sig);
    return;
  }
  const struct sigaction& before = wrapped[sig];
  if (before.sa_flags & SA_SIGINFO) {
    if (before.sa_sigaction) before.sa_sigaction(sig, info, context);
  } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
    before.sa_handler(sig);
  }
}

}  // namespace

sigset_t session_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&set, s);
  return set;
}

void release_session_signals() {
  const sigset_t held = session_signals();
  pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}

void watch_session_signals() {
  for (const int s : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction ours {};
    ours.sa_sigaction = take_session_signal;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&ours.sa_mask);
    // The handler wrapped is kept before ours is in place, so that ours never reads it half
    // written.
    sigaction(s, nullptr, &wrapped[s]);
    sigaction(s, &ours, nullptr);
  }
}

bool claim_exec() {
  std::lock_guard<std::mutex> lock(end_mutex);
  if (session_end_claimed) return false;
  exec_thread = static_cast<pid_t>(::syscall(SYS_gettid));
  if (signal_seen) {
    exec_thread = 0;
    return false;
  }
  exec_claimed = true;
  return true;
}

void release_exec() {
  {
    std::lock_guard<std::mutex> lock(end_mutex);
    exec_thread = 0;
    exec_claimed = false;
  }
  exec_released.notify_all();
}

void claim_session_end() {
  std::unique_lock<std::mutex> lock(end_mutex);
  exec_released.wait(lock, [] { return !exec_claimed; });
  session_end_claimed = true;
}

}  // namespace base
