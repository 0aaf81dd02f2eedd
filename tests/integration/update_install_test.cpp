// The update's install (update/install): the replacement of the program file on one and
// across two file systems, and the restart's descriptors, arguments, environment and signal
// mask (in a forked child, since it replaces the process image).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/process_end.h"
#include "tests/integration/update_support.h"
#include "update/download.h"
#include "update/install.h"

namespace {

using namespace update_test;
using test_support::file_mode;

// A download made the way the update makes one, from a file's content.
update::Download fake_download(const std::string& content) {
  update::Download d;
  char tmpl[] = "/tmp/verarovuv_newXXXXXX";
  d.fd = ::mkostemp(tmpl, O_CLOEXEC);
  d.path = tmpl;
  if (d.fd < 0 || ::write(d.fd, content.data(), content.size()) != (ssize_t)content.size())
    throw std::runtime_error("cannot write a fake download");
  return d;
}

TEST_F(UpdateParts, InstallReplacesTheProgramFileOnOneAndAcrossTwoFileSystems) {
  const std::string content = "#!/bin/sh\necho new build\n";
  {
    SCOPED_TRACE("same file system: one rename");
    update::Download d = fake_download(content);
    const std::string was = d.path;
    update::install_update(d, program);
    EXPECT_EQ(read_file(program), content);
    EXPECT_EQ(file_mode(program), 0744);  // the installed file's 0644, plus owner-execute
    EXPECT_FALSE(test_support::file_exists(was));
    EXPECT_EQ(d.fd, -1);
    EXPECT_EQ(names_in(dir.path),
              (std::vector<std::string>{"program-v1", "sign-me", "sign-me.minisig"}));
  }
  {
    SCOPED_TRACE("a link to the program stays a link");
    write_file(dir / "real-program", "old");
    std::filesystem::create_symlink(dir / "real-program", dir / "link");
    update::Download d = fake_download(content);
    update::install_update(d, dir / "link");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(dir / "real-program"), content);
  }
  {
    SCOPED_TRACE("a directory that is gone: the system's text, the download kept for discard");
    update::Download d = fake_download(content);
    try {
      update::install_update(d, dir / "gone/verarovuv");
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
          << e.what();
    }
    update::discard_download(d);
    EXPECT_EQ(downloads_left(), std::vector<std::string>{});
  }
  struct stat tmp_st {
  }, shm_st{};
  if (::stat("/tmp", &tmp_st) != 0 || ::stat("/dev/shm", &shm_st) != 0 ||
      tmp_st.st_dev == shm_st.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm beside /tmp";
  }
  {
    SCOPED_TRACE("across file systems: a flushed copy beside the program, then a rename");
    char tmpl[] = "/dev/shm/verarovuv-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string other = tmpl;
    write_file(other + "/verarovuv", "old program", 0755);
    update::Download d = fake_download(content);
    const std::string was = d.path;
    update::install_update(d, other + "/verarovuv");
    EXPECT_EQ(read_file(other + "/verarovuv"), content);
    EXPECT_EQ(file_mode(other + "/verarovuv"), 0755);  // as installed
    EXPECT_EQ(names_in(other), std::vector<std::string>{"verarovuv"});
    EXPECT_FALSE(test_support::file_exists(was));
    std::filesystem::remove_all(other);
  }
  {
    SCOPED_TRACE("a name planted beside the program is never written through");
    char tmpl[] = "/dev/shm/verarovuv-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string other = tmpl;
    write_file(other + "/verarovuv", "old program", 0755);
    write_file(other + "/victim", "kept", 0600);
    // A hard link to another file under the name a fixed-name copy would take.
    ASSERT_EQ(::link((other + "/victim").c_str(), (other + "/.verarovuv_new.verarovuv").c_str()),
              0);
    update::Download d = fake_download(content);
    update::install_update(d, other + "/verarovuv");
    EXPECT_EQ(read_file(other + "/verarovuv"), content);
    EXPECT_EQ(read_file(other + "/victim"), "kept");
    EXPECT_EQ(names_in(other),
              (std::vector<std::string>{".verarovuv_new.verarovuv", "verarovuv", "victim"}));
    std::filesystem::remove_all(other);
  }
  {
    SCOPED_TRACE("a close while the copy beside the program is being made deletes it");
    char tmpl[] = "/dev/shm/verarovuv-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string other = tmpl;
    write_file(other + "/verarovuv", "old program", 0755);
    update::Download d = fake_download(content);
    std::vector<std::string> during;
    EXPECT_THROW(update::install_update(d, other + "/verarovuv",
                                        [&](const std::string& copy) {
                                          during = names_in(other);
                                          EXPECT_EQ(copy.rfind(other + "/.verarovuv_new", 0), 0u);
                                          update::discard_unfinished_download();  // the close
                                        }),
                 std::runtime_error);
    EXPECT_EQ(during.size(), 2u);  // the program and its copy, before the close
    EXPECT_EQ(names_in(other), std::vector<std::string>{"verarovuv"});
    EXPECT_EQ(read_file(other + "/verarovuv"), "old program");
    update::discard_download(d);
    EXPECT_EQ(downloads_left(), std::vector<std::string>{});
    std::filesystem::remove_all(other);
  }
}

TEST(UpdateRestart, NewImageKeepsArgumentsAndEnvironmentButNoExtraDescriptor) {
  TempDir dir;
  const std::string out = dir / "out";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);  // stays open
    ::dup2(out_fd, 1);
    const int kept = ::open("/dev/null", O_RDONLY);
    ::dup2(kept, 40);
    ::setenv("UPDATE_TEST_MARK", "kept", 1);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    try {
      update::restart_program("/nonexistent/verarovuv", {"/nonexistent/verarovuv"});
    } catch (const std::exception& e) {
      dprintf(1, "failed: %s\n", e.what());  // and goes on
    }
    // The mask is read with the shell's own commands before it starts any other: the shell
    // blocks every signal around each fork, and a command it forked could see that.
    const std::string script =
        "while read -r key value; do [ \"$key\" = SigBlk: ] && printf 'SigBlk:\\t%s\\n' "
        "\"$value\"; done < /proc/$$/status; for fd in " +
        std::to_string(out_fd) + " " + std::to_string(kept) +
        " 40; do [ -e /proc/$$/fd/$fd ] && echo open $fd; done; echo env=$UPDATE_TEST_MARK; "
        "tr '\\0' '|' < /proc/$$/cmdline";
    try {
      update::restart_program("/bin/sh", {"first word", "-c", script, "x"});
    } catch (...) {
    }
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = read_file(out);
  EXPECT_NE(text.find("failed: Cannot start /nonexistent/verarovuv: No such file or directory"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\nopen "), std::string::npos) << text;  // the script itself says "open"
  EXPECT_NE(text.find("env=kept\n"), std::string::npos) << text;
  // The session-end signals (SIGHUP, SIGINT, SIGTERM) and nothing else stay blocked for the new
  // start to take.
  EXPECT_NE(text.find("SigBlk:\t0000000000004003\n"), std::string::npos) << text;
  EXPECT_NE(text.find("first word|-c|"), std::string::npos) << text;
  EXPECT_NE(text.find("|x|"), std::string::npos) << text;
}

// Runs body in a child process whose standard output goes to out; its exit status.
int in_child(const std::string& out, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out_fd, 1);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Stands in for the toolkit's handler of the session-end signals.
// A signal handler may only write; the test reads what arrived, so a short write shows there.
void old_image_handler(int) { [[maybe_unused]] const ssize_t n = ::write(1, "handled\n", 8); }

void install_old_image_handler() {
  struct sigaction handler {};
  handler.sa_handler = old_image_handler;
  for (const int s : {SIGTERM, SIGHUP, SIGINT}) sigaction(s, &handler, nullptr);
  base::watch_session_signals();
}

// The update's exec and the session's end never both happen: whichever claims the end first
// has it. A session-end signal that comes while the exec is claimed is kept pending for the new
// image; one that came before keeps the exec from happening.
TEST(UpdateRestart, TheExecAndTheSessionEndExcludeEachOther) {
  TempDir dir;
  const std::string out = dir / "out";

  EXPECT_EQ(in_child(out,
                     [] {
                       base::claim_session_end();
                       dprintf(1, "exec %s\n", base::claim_exec() ? "claimed" : "refused");
                     }),
            0);
  EXPECT_EQ(read_file(out), "exec refused\n");

  EXPECT_EQ(in_child(out,
                     [] {
                       install_old_image_handler();
                       ::kill(::getpid(), SIGTERM);
                       dprintf(1, "exec %s\n", base::claim_exec() ? "claimed" : "refused");
                     }),
            0);
  EXPECT_EQ(read_file(out), "handled\nexec refused\n");

  // The signal comes between the claim and the exec: the old image never handles it, and the
  // new image starts with it pending and blocked.
  const std::string script =
      "while read -r key value; do case $key in SigPnd:|ShdPnd:|SigBlk:) printf '%s %s\\n' "
      "\"$key\" \"$value\";; esac; done < /proc/$$/status";
  EXPECT_EQ(in_child(out,
                     [&] {
                       install_old_image_handler();
                       std::atomic<bool> claimed{false};
                       std::thread exec_thread([&] {
                         const sigset_t held = base::session_signals();
                         pthread_sigmask(SIG_SETMASK, &held, nullptr);
                         if (!base::claim_exec()) ::_exit(3);
                         claimed = true;
                         // The main thread's signal reaches this thread before its exec.
                         for (int i = 0; i < 5000; ++i) {
                           sigset_t pending;
                           sigpending(&pending);
                           if (sigismember(&pending, SIGTERM)) break;
                           std::this_thread::sleep_for(std::chrono::milliseconds(2));
                         }
                         ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
                         ::_exit(4);
                       });
                       while (!claimed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       ::kill(::getpid(), SIGTERM);
                       exec_thread.join();  // never returns: the exec replaces the process
                     }),
            0);
  const std::string text = read_file(out);
  EXPECT_EQ(text.find("handled"), std::string::npos) << text;
  EXPECT_NE(text.find("SigBlk: 0000000000004003\n"), std::string::npos) << text;
  const bool pending = text.find("SigPnd: 0000000000004000\n") != std::string::npos ||
                       text.find("ShdPnd: 0000000000004000\n") != std::string::npos;
  EXPECT_TRUE(pending) << text;
}

}  // namespace
