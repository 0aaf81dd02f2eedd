// Small helpers shared by the tests: throwaway directories, files, environment, children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// A fresh directory under /tmp, removed with its content when the object goes.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, int mode = 0644);
bool file_exists(const std::string& path);
int file_mode(const std::string& path);  // permission bits, -1 when missing

// Sets (or with nullptr unsets) an environment variable for the object's life.
struct ScopedEnv {
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();
  std::string name;
  bool had = false;
  std::string old;
};

// A child process started with an argument vector; killed (SIGKILL) and reaped when the
// object goes unless it has been waited for.
struct Child {
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
        const std::string& stdout_file = "", const std::string& stderr_file = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Exit status (or 128+signal), -1 when it has not ended within the time-out.
  int wait(std::chrono::milliseconds timeout);
  bool running();
  pid_t pid = -1;
  int status = -1;
};

// Polls pred every 20 ms until it holds or the time-out passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Whether something accepts TCP connections on 127.0.0.1:port.
bool port_open(int port);

// A loopback port nobody listens on (the kernel's pick, released again at once).
int unused_port();

// Directory of the source tree, of the built program and its resources, of the test CA.
std::string source_dir();
std::string bin_dir();
std::string test_ca_dir();

// Runs argv, waits at most timeout, and returns its standard output; exit status in *status.
std::string run_capture(const std::vector<std::string>& argv, int* status = nullptr,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

// `gsettings get` and `gsettings set` with the real tool (whatever backend the environment
// names); a run that fails fails the calling test. get's value has no final line end.
std::string gsettings_get(const std::string& schema, const std::string& key);
void gsettings_set(const std::string& schema, const std::string& key, const std::string& value);

}  // namespace test_support
