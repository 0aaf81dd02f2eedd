// Instance lock on a throwaway path: what may stand where the lock file goes, and that the
// lock belongs to a live process alone: released by a kill and by exec, never waited for.
// Holders are forked children, since a process never conflicts with its own record locks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "guard/instance_lock.h"
#include "tests/support/support.h"

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// A child that takes the lock and reports the outcome on a pipe; it then holds it until
// released (or for at most 10 s), or replaces itself by "sleep" when exec_after is set.
struct Holder {
  pid_t pid = -1;
  int release_fd = -1;
  bool reported = false;  // false: the child never answered (a lock request that waited)
  bool locked = false;

  Holder(const std::string& path, bool exec_after = false) {
    int report[2], release[2];
    if (pipe(report) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    pid = fork();
    if (pid == 0) {
      alarm(10);
      close(report[0]);
      close(release[1]);
      const char ok = guard::take_instance_lock(path.c_str()) >= 0 ? '1' : '0';
      if (exec_after) {
        fcntl(report[1], F_SETFD, FD_CLOEXEC);  // the parent sees EOF once exec is done
        write(report[1], &ok, 1);
        execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(3);
      }
      write(report[1], &ok, 1);
      char c;
      read(release[0], &c, 1);  // EOF when the parent lets go
      _exit(0);
    }
    close(report[1]);
    close(release[0]);
    release_fd = release[1];
    char ok = '0';
    reported = read(report[0], &ok, 1) == 1;
    locked = reported && ok == '1';
    if (exec_after) {
      char c;
      while (read(report[0], &c, 1) > 0) {
      }  // the write end closes with the exec
    }
    close(report[0]);
  }
  void kill_now() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Holder() {
    close(release_fd);
    kill_now();
  }
};

struct InstanceLock : ::testing::Test {
  TempDir dir;
  std::string path = dir / "verarovuv.lock";
  mode_t old_mask = umask(022);
  ~InstanceLock() override { umask(old_mask); }
};

// Any user may take the lock once no instance runs, so the file is writable by everyone
// whatever the file-creation mask.
TEST_F(InstanceLock, CreatesEmptyFileWritableByEveryoneAndCloseOnExec) {
  for (const mode_t mask : {022, 077, 0777}) {
    SCOPED_TRACE(mask);
    umask(mask);
    std::filesystem::remove(path);
    const int fd = guard::take_instance_lock(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(test_support::file_mode(path), 0666);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
  }
}

TEST_F(InstanceLock, LeftoverFileIsEmptiedAndReused) {
  write_file(path, "4242\n", 0644);
  const int fd = guard::take_instance_lock(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(test_support::file_mode(path), 0666);  // our own file made before is mended
  close(fd);
}

// Children that all try to take the lock at the same moment, on a file that does not exist
// yet: however their opens and creations interleave, exactly one holds the lock.
TEST_F(InstanceLock, SimultaneousFirstStartsGiveOneHolder) {
  constexpr int STARTS = 6;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(path);
    int go[2], report[2], release[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    std::fflush(nullptr);
    std::vector<pid_t> pids;
    for (int i = 0; i < STARTS; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        alarm(10);
        close(go[1]);
        close(report[0]);
        close(release[1]);
        char c;
        read(go[0], &c, 1);  // EOF: all start together
        const char ok = guard::take_instance_lock(path.c_str()) >= 0 ? '1' : '0';
        write(report[1], &ok, 1);
        read(release[0], &c, 1);
        _exit(0);
      }
      pids.push_back(pid);
    }
    close(go[0]);
    close(report[1]);
    close(release[0]);
    close(go[1]);  // go
    int holders = 0, answers = 0;
    char ok;
    while (answers < STARTS && read(report[0], &ok, 1) == 1) {
      ++answers;
      holders += ok == '1';
    }
    close(release[1]);
    close(report[0]);
    for (const pid_t pid : pids) waitpid(pid, nullptr, 0);
    EXPECT_EQ(answers, STARTS);
    EXPECT_EQ(holders, 1);
  }
}

// Another account's lock file in a sticky world-writable directory, as in /tmp: made by a
// start of that account under a strict mask, which has since ended.
TEST_F(InstanceLock, FileLeftByAnotherUserIsTakenOver) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as two users needs root";
  ASSERT_EQ(chmod(dir.path.c_str(), 01777), 0);
  auto as_user = [&](uid_t uid) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(10);
      umask(077);
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
      _exit(guard::take_instance_lock(path.c_str()) >= 0 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(as_user(65531), 0);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65531u);
  EXPECT_EQ(as_user(65532), 0) << "the other user's ended start still blocks this one";
}

TEST_F(InstanceLock, LiveHolderBlocksWithoutWaitingThenReleases) {
  Holder first(path);
  ASSERT_TRUE(first.locked);
  Holder second(path);
  EXPECT_TRUE(second.reported) << "the lock request waited for the holder";
  EXPECT_FALSE(second.locked);
  first.kill_now();
  Holder third(path);
  EXPECT_TRUE(third.locked);
}

TEST_F(InstanceLock, KilledHolderLeavesNoLock) {
  {
    Holder crashed(path);
    ASSERT_TRUE(crashed.locked);
    crashed.kill_now();
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  Holder next(path);
  EXPECT_TRUE(next.locked);
}

TEST_F(InstanceLock, ExecReleasesTheLock) {
  Holder replaced(path, /*exec_after=*/true);
  ASSERT_TRUE(replaced.locked);
  // The holder now runs "sleep": the same process, but the descriptor closed with the exec.
  Holder next(path);
  EXPECT_TRUE(next.locked);
}

struct InTheWay {
  const char* name;
  void (*make)(const std::string& path, const std::string& dir);
};

void PrintTo(const InTheWay& c, std::ostream* os) { *os << c.name; }

class LockPathInTheWay : public InstanceLock, public ::testing::WithParamInterface<InTheWay> {};

TEST_P(LockPathInTheWay, OpenFailsAndNothingIsTouched) {
  GetParam().make(path, dir.path);
  EXPECT_EQ(guard::take_instance_lock(path.c_str()), -1);
  EXPECT_EQ(read_file(dir / "victim"), "precious");
  int entries = 0;  // nothing created at a link's target either
  for (auto it = std::filesystem::directory_iterator(dir.path);
       it != std::filesystem::directory_iterator() && entries < 10; ++it)
    ++entries;
  EXPECT_EQ(entries, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, LockPathInTheWay,
                         ::testing::Values(InTheWay{"SymlinkToFile",
                                                    [](const std::string& p, const std::string& d) {
                                                      write_file(d + "/victim", "precious");
                                                      std::filesystem::create_symlink(d + "/victim",
                                                                                      p);
                                                    }},
                                           InTheWay{"DanglingSymlink",
                                                    [](const std::string& p, const std::string& d) {
                                                      write_file(d + "/victim", "precious");
                                                      std::filesystem::create_symlink(
                                                          d + "/not-there", p);
                                                    }},
                                           InTheWay{"Directory",
                                                    [](const std::string& p, const std::string& d) {
                                                      write_file(d + "/victim", "precious");
                                                      std::filesystem::create_directory(p);
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstanceLock, FifoInPlaceFailsWithoutWaiting) {
  ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
  Holder opener(path);  // in a child: an open that waited for a reader would never report
  EXPECT_TRUE(opener.reported) << "the open waited on the FIFO";
  EXPECT_FALSE(opener.locked);
}

TEST_F(InstanceLock, FileThisUserMayNotWriteFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes any file";
  write_file(path, "", 0444);
  EXPECT_EQ(guard::take_instance_lock(path.c_str()), -1);
}

}  // namespace
