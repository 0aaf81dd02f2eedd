// The child-process helper against real children: how each way of ending is reported, that a
// child over its limit is really gone afterwards, and where its output goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/process.h"
#include "tests/support/support.h"

namespace {

using base::ChildEnd;
using base::ChildErrors;
using base::ChildOutput;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using namespace std::chrono_literals;

// Long enough that a loaded machine never reaches it; only the time-out case is meant to.
constexpr std::chrono::milliseconds kGenerous = 60s;

// Whether a process with this id still exists (a zombie counts: it was not reaped).
bool exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

struct EndCase {
  const char* name;
  // "PID" stands for the file the child records a process id in, "PLAIN" for a file that is
  // not executable.
  std::vector<std::string> argv;
  std::chrono::milliseconds limit;
  ChildEnd::How how;
  int status;
  std::string output;
  bool descendant_left = false;  // the recorded process is a descendant meant to outlive it
};

class ChildEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChildEnds, ReportsHowItEndedAndLeavesNothingRunning) {
  const EndCase& c = GetParam();
  TempDir dir;
  const std::string pid_file = dir / "pid", plain = dir / "plain";
  write_file(plain, "#!/bin/sh\nexit 0\n", 0644);
  std::vector<std::string> argv;
  for (const std::string& a : c.argv)
    argv.push_back(a == "PID" ? pid_file : a == "PLAIN" ? plain : a);

  const ChildEnd end = base::run_child(argv, c.limit, ChildOutput::capture);
  EXPECT_EQ(end.how, c.how);
  EXPECT_EQ(end.status, c.status);
  EXPECT_EQ(end.output, c.output);
  EXPECT_EQ(end.succeeded(), c.how == ChildEnd::How::exited && c.status == 0);
  if (c.how == ChildEnd::How::not_started)
    EXPECT_NE(end.reason.find(argv[0]), std::string::npos) << end.reason;
  else
    EXPECT_EQ(end.reason, "");
  if (test_support::file_exists(pid_file)) {
    const pid_t pid = std::stoi(read_file(pid_file));
    if (c.descendant_left)
      ::kill(pid, SIGKILL);  // left alone by design; not ours to keep
    else
      EXPECT_FALSE(exists(pid)) << "child " << pid << " still there";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildEnds,
    ::testing::Values(
        EndCase{"ExitZero", {"true"}, kGenerous, ChildEnd::How::exited, 0, ""},
        EndCase{"ExitThreeKeepsItsOutput",
                {"sh", "-c", "printf partial; exit 3"},
                kGenerous,
                ChildEnd::How::exited,
                3,
                "partial"},
        EndCase{"MissingProgram",
                {"no-such-program-7c1e"},
                kGenerous,
                ChildEnd::How::not_started,
                0,
                ""},
        EndCase{"NotExecutable", {"PLAIN"}, kGenerous, ChildEnd::How::not_started, 0, ""},
        EndCase{"KilledBySignal",
                {"sh", "-c", "echo $$ > \"$0\"; kill -USR1 $$", "PID"},
                kGenerous,
                ChildEnd::How::signalled,
                SIGUSR1,
                ""},
        // The signals that end a session are held off: the step runs to its end.
        EndCase{"SessionEndSignalsHeldOff",
                {"sh", "-c", "kill -TERM $$; kill -INT $$; kill -HUP $$; printf survived"},
                kGenerous,
                ChildEnd::How::exited,
                0,
                "survived"},
        // It writes first, so a helper that waited only for output to end would not notice.
        EndCase{"SleeperOverTheLimit",
                {"sh", "-c", "echo $$ > \"$0\"; printf started; exec sleep 60", "PID"},
                300ms,
                ChildEnd::How::timed_out,
                0,
                ""},
        EndCase{"CapturedBytesExactly",
                {"printf", "a b\\nc\\000d"},
                kGenerous,
                ChildEnd::How::exited,
                0,
                std::string("a b\nc\0d", 7)},
        // A descendant that keeps the pipe open does not hold the caller past the child's end.
        EndCase{"EndsWithTheChildNotItsDescendants",
                {"sh", "-c", "sleep 30 & echo $! > \"$0\"; printf done", "PID"},
                kGenerous,
                ChildEnd::How::exited,
                0,
                "done",
                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChildStreams, InheritedDiscardedOrCaptured) {
  struct Case {
    const char* name;
    ChildOutput output;
    ChildErrors errors;
    std::string our_out, our_err, captured;
  };
  const std::vector<Case> cases = {
      {"inherit both", ChildOutput::inherit, ChildErrors::inherit, "out\n", "err\n", ""},
      {"discard both", ChildOutput::discard, ChildErrors::discard, "", "", ""},
      {"capture, errors inherited", ChildOutput::capture, ChildErrors::inherit, "", "err\n",
       "out\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const ChildEnd end =
        base::run_child({"sh", "-c", "echo out; echo err >&2"}, kGenerous, c.output, c.errors);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(end.succeeded());
    EXPECT_EQ(out, c.our_out);
    EXPECT_EQ(err, c.our_err);
    EXPECT_EQ(end.output, c.captured);
  }
}

TEST(ChildStreams, StandardInputIsEmpty) {
  const ChildEnd end = base::run_child({"wc", "-c"}, kGenerous, ChildOutput::capture);
  EXPECT_TRUE(end.succeeded());
  EXPECT_EQ(end.output.substr(0, end.output.find_first_not_of("0 ")), "0") << end.output;
}

// A descriptor of ours opened without close-on-exec (as a library might) stays out of the
// child: a core or settings tool must not hold our lock file or sockets.
TEST(ChildStreams, NoDescriptorOfOursButTheStandardOnes) {
  const int ours = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(ours, 0);
  const int high = ::dup2(ours, 57);
  ::close(ours);
  ASSERT_EQ(high, 57);
  const ChildEnd end =
      base::run_child({"sh", "-c", "[ -e /proc/self/fd/57 ] && echo open || echo closed"},
                      kGenerous, ChildOutput::capture);
  ::close(high);
  EXPECT_TRUE(end.succeeded());
  EXPECT_EQ(end.output, "closed\n");
}

// Callers on several threads at once each get their own child's output and nothing else.
TEST(ChildStreams, ConcurrentCallersGetTheirOwnOutput) {
  constexpr int kThreads = 6, kRounds = 5;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &got] {
      for (int r = 0; r < kRounds; ++r)
        got[t].push_back(base::run_child({"sh", "-c", "sleep 0.01; printf %s \"$0\"",
                                          std::to_string(t) + "-" + std::to_string(r)},
                                         kGenerous, ChildOutput::capture)
                             .output);
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (int r = 0; r < kRounds; ++r)
      EXPECT_EQ(got[t][r], std::to_string(t) + "-" + std::to_string(r));
}

// A started child's wait status once it has ended, waited for at most kGenerous; -1 when it
// has not.
int reaped(pid_t pid) {
  int ws = -1;
  const bool ended =
      test_support::wait_until([&] { return ::waitpid(pid, &ws, WNOHANG) == pid; }, kGenerous);
  return ended ? ws : -1;
}

// A started child runs beside us in the directory given, its output and errors in the
// descriptor given, in our process group, with no descriptor of ours but the standard ones and
// no signal ignored that we ignore.
TEST(ChildStart, RunsInItsDirectoryWithItsOutputWhereGiven) {
  TempDir dir;
  const int log = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  const int ours = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(::dup2(ours, 57), 57);
  ::close(ours);
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &before), 0);
  std::string reason;
  const pid_t pid =
      base::start_child({"sh", "-c",
                         "pwd; echo err >&2; [ -e /proc/self/fd/57 ] && echo open || echo closed;"
                         " cut -d' ' -f5 /proc/self/stat; grep SigIgn /proc/self/status"},
                        base::ChildSetup{dir.path, log}, reason);
  ::sigaction(SIGTERM, &before, nullptr);
  ::close(57);
  ::close(log);
  ASSERT_GT(pid, 0) << reason;
  ASSERT_EQ(reaped(pid), 0);
  const std::string out = read_file(dir / "log");
  const std::string expected_start = std::filesystem::canonical(dir.path).string() +
                                     "\nerr\nclosed\n" + std::to_string(::getpgrp()) +
                                     "\nSigIgn:\t";
  ASSERT_EQ(out.substr(0, expected_start.size()), expected_start) << out;
  const unsigned long long sig_ign = std::stoull(out.substr(expected_start.size()), nullptr, 16);
  EXPECT_EQ(sig_ign & (1ULL << (SIGTERM - 1)), 0u) << out;
}

TEST(ChildStart, OneThatCannotStartLeavesNoChild) {
  const struct {
    std::vector<std::string> argv;
    std::string directory;
    std::string reason;
  } cases[] = {
      {{"/nonexistent/program"},
       "",
       "cannot start /nonexistent/program: No such file or directory"},
      {{"true"}, "/nonexistent/directory", "cannot start true: No such file or directory"},
      {{}, "", "no program given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::string reason;
    EXPECT_EQ(base::start_child(c.argv, base::ChildSetup{c.directory, -1}, reason), 0);
    EXPECT_EQ(reason, c.reason);
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(ChildDescription, SaysHowItEnded) {
  ChildEnd not_started;
  not_started.reason = "no such program";
  const auto ended = [](ChildEnd::How how, int status) {
    ChildEnd e;
    e.how = how;
    e.status = status;
    return e;
  };
  const std::vector<std::tuple<ChildEnd, std::chrono::milliseconds, std::string>> cases = {
      {not_started, 10s, "no such program"},
      {ended(ChildEnd::How::exited, 3), 10s, "exited with status 3"},
      {ended(ChildEnd::How::signalled, 9), 10s, "ended by signal 9"},
      {ended(ChildEnd::How::timed_out, 0), 10s, "stopped after no answer within 10 s"},
      {ended(ChildEnd::How::timed_out, 0), 300ms, "stopped after no answer within 300 ms"},
  };
  for (const auto& [end, limit, text] : cases) EXPECT_EQ(base::describe(end, limit), text);
}

}  // namespace
