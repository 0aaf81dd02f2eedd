/*
 * Gives tests scratch directories, file helpers, environment overrides, child processes and
 * loopback port checks. TempDir, ScopedEnv and Child undo their work in their destructors, so
 * scope decides when a directory goes, a variable returns or a process dies. A Child copies the
 * environment as it starts, so a ScopedEnv must be in place before it. run_capture joins the
 * pieces: a child writes into a TempDir, is waited for, and its output is read back; the gsettings
 * helpers go through it.
 */
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {

TempDir::TempDir() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/verarovuv-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without a filesystem_error, which must not leave a
  // destructor.
  std::filesystem::remove_all(path, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner scope closes and flushes the stream before the chmod, which sets the exact mode
    // whatever the umask made of the new file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

// lstat doesn't follow links, so a dangling symlink counts as existing.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

int file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // Drops the file type and keeps the permission and special bits: 0100644 becomes 0644. Links are
  // followed here, unlike in file_exists.
  return st.st_mode & 07777;
}

ScopedEnv::ScopedEnv(const std::string& n, const char* value) : name(n) {
  // The old value is copied before the change below, and had tells a variable that was unset from
  // one that was empty.
  if (const char* v = std::getenv(n.c_str())) {
    had = true;
    old = v;
  }
  if (value)
    ::setenv(n.c_str(), value, 1);
  else
    ::unsetenv(n.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had)
    ::setenv(name.c_str(), old.c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
             const std::string& stdout_file, const std::string& stderr_file) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto& e : extra_env) env_strings.push_back(e);
  // These point into the strings above, so env_strings must be complete by now: a later push_back
  // could move them.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An empty file name leaves the stream as inherited from the test.
  if (!stdout_file.empty())
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  if (!stderr_file.empty())
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  // Looks argv[0] up in PATH and returns an error number instead of setting errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  // A negative status means not reaped yet. Once wait() has the result, the pid may belong to
  // another process and must not be signalled.
  if (pid > 0 && status < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// Returns the exit code, or 128 plus the signal: exit 3 gives 3, SIGTERM (15) gives 143. On
// timeout it returns -1 and leaves the child running.
int Child::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status >= 0) return status;
  const auto end = std::chrono::steady_clock::now() + timeout;
  do {
    int ws = 0;
    if (::waitpid(pid, &ws, WNOHANG) == pid) {
      status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return -1;
}

// The loop in wait() polls once even with no time left, so this also reaps a child that has just
// ended.
bool Child::running() { return wait(std::chrono::milliseconds(0)) < 0; }

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Checked before the clock, so the condition is tried at least once, even with a zero timeout.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Makes a real connection, which the listener sees opened and closed.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning so that the caller can bind the port.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot make a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot pick a free port");
  return ntohs(addr.sin_port);
}

std::string source_dir() { return VERAROVUV_SOURCE_DIR; }
std::string bin_dir() { return VERAROVUV_BIN_DIR; }
std::string test_ca_dir() { return VERAROVUV_TEST_CA_DIR; }

std::string run_capture(const std::vector<std::string>& argv, int* status,
                        std::chrono::milliseconds timeout) {
  // Declared before the child, so the child is gone before its output directory is removed.
  TempDir dir;
  const std::string out = dir / "out";
  Child child(argv, {}, out);
  // After a timeout the status is -1, the output so far is returned, and Child's destructor kills
  // the process.
  const int rc = child.wait(timeout);
  if (status) *status = rc;
  return file_exists(out) ? read_file(out) : std::string();
}

std::string gsettings_get(const std::string& schema, const std::string& key) {
  int status = -1;
  std::string out = run_capture({"gsettings", "get", schema, key}, &status);
  EXPECT_EQ(status, 0) << schema << " " << key;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The value stays in the text form gsettings prints, so a string keeps its quotes.
  return out;
}

void gsettings_set(const std::string& schema, const std::string& key, const std::string& value) {
  int status = -1;
  run_capture({"gsettings", "set", schema, key, value}, &status);
  // ASSERT leaves only this function; the calling test goes on unless it checks for the failure.
  ASSERT_EQ(status, 0) << schema << " " << key << " " << value;
}

}  // namespace test_support
