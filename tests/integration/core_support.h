// Helpers for the core tests: a throwaway state and resource directory with the real
// stand-in core, and looks at the core children of this process through /proc.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/paths.h"
#include "core/provision.h"
#include "core/share_link.h"
#include "core/xray.h"
#include "tests/support/support.h"

namespace core_test {

using test_support::file_exists;
using test_support::file_mode;
using test_support::read_file;
using test_support::write_file;

// A file in the state directory.
inline std::string state_file(const std::string& name) { return base::CONFIG_DIR + "/" + name; }

inline const std::string GOOD_LINK =
    "vless://0f3c2a6e-1b2d-4c5e-8f90-a1b2c3d4e5f6@jp1.vpn.test:443?sni=www.example.org"
    "&pbk=Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5&sid=6ba85179e30d4fc2";

struct ProcInfo {
  pid_t pid;
  char state;           // 'Z' for a zombie
  std::string cmdline;  // arguments joined with spaces
};

inline std::string proc_cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// Children of this process whose executable name is the core in the state directory
// (zombies keep no command line, so they are matched by name and parent).
inline std::vector<ProcInfo> core_children() {
  std::vector<ProcInfo> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
      continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    const char state = stat[close + 2];
    const pid_t ppid = std::stoi(stat.substr(close + 4));
    if (ppid != ::getpid() || comm != "xray") continue;
    out.push_back({static_cast<pid_t>(std::stoi(name)), state, proc_cmdline(std::stoi(name))});
  }
  return out;
}

inline std::vector<ProcInfo> live_cores() {
  std::vector<ProcInfo> out;
  for (const auto& p : core_children())
    if (p.state != 'Z') out.push_back(p);
  return out;
}

// Whether a core of the test's own making has ended: reaped by the test, or by the program,
// which reaps every core child it stops (one started before an update's restart included), so
// that none stays a zombie. A reaped child is marked waited for, so nothing signals its pid.
inline bool ended_and_reaped(test_support::Child& child) {
  if (child.wait(std::chrono::milliseconds(0)) >= 0) return true;
  if (std::filesystem::exists("/proc/" + std::to_string(child.pid))) return false;
  child.status = 0;
  return true;
}

inline bool process_gone_or_zombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat[close + 2] == 'Z';
}

// Sends request to 127.0.0.1:port and returns up to `want` bytes of the answer.
inline std::string exchange(int port, const std::string& request, size_t want) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[512];
    for (int i = 0; i < 64 && answer.size() < want; ++i) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// A listening socket on 127.0.0.1 (the kernel completes connections to it).
struct Target {
  int fd = -1;
  int port = 0;
  Target() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Target() { ::close(fd); }
};

// Both listeners speak their protocol: the SOCKS greeting is accepted, and an HTTP
// CONNECT to a local target is answered with 200.
inline bool listeners_answer() {
  Target target;
  const std::string socks = exchange(10809, std::string("\x05\x01\x00", 3), 2);
  const std::string http =
      exchange(1080, "CONNECT 127.0.0.1:" + std::to_string(target.port) + " HTTP/1.1\r\n\r\n", 12);
  return socks == std::string("\x05\x00", 2) && http.rfind("HTTP/1.", 0) == 0 &&
         http.substr(9, 3) == "200";
}

inline bool ports_closed() {
  return !test_support::port_open(10809) && !test_support::port_open(1080);
}

// A state directory in a throwaway home, a resource directory holding a copy of the
// built stand-in and its rule data, a recorded error box, and a clean core at the end.
// A tmpfs of the given size over the state directory of home, in a mount namespace of this
// process's own (seen by nobody else, gone with the process), so a test can fill it up.
// Needs root. Empty on success, else why not.
inline std::string mount_small_state_directory(const std::string& home, std::uintmax_t bytes) {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  base::set_paths(home);
  std::filesystem::create_directories(base::CONFIG_DIR);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (mount("tmpfs", base::CONFIG_DIR.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return std::string("tmpfs: ") + std::strerror(errno);
  return "";
}

struct CoreFixture : ::testing::Test {
  test_support::TempDir home;
  test_support::TempDir resources;
  std::mutex boxes_mutex;
  std::vector<std::pair<std::string, std::string>> boxes;

  virtual std::string home_path() { return home.path; }

  void SetUp() override {
    ASSERT_TRUE(test_support::wait_until(ports_closed, std::chrono::seconds(10)))
        << "something else holds the core's ports";
    base::set_paths(home_path());
    std::filesystem::create_directories(base::CONFIG_DIR);
    for (const char* name : {"xray", "geoip.dat", "geosite.dat"})
      std::filesystem::copy_file(test_support::bin_dir() + "/" + name, resources / name);
    core::set_core_source(resources.path);
    core::set_boxes({.error = [this](const std::string& title, const std::string& text) {
      std::lock_guard<std::mutex> lock(boxes_mutex);
      boxes.emplace_back(title, text);
      return true;
    }});
    testing::internal::CaptureStdout();
    core::parse_and_write_config(GOOD_LINK);
    ASSERT_EQ(testing::internal::GetCapturedStdout(), "");
  }

  void TearDown() override {
    try {
      core::manage_xray(core::CoreAction::stop);
    } catch (...) {
    }
    EXPECT_TRUE(test_support::wait_until(ports_closed, std::chrono::seconds(10)));
    // Reap what the stop signalled once it has ended.
    test_support::wait_until(
        [] {
          for (const auto& p : core_children())
            if (p.state != 'Z') return false;
          return true;
        },
        std::chrono::seconds(10));
    try {
      core::manage_xray(core::CoreAction::stop);
    } catch (...) {
    }
  }

  std::vector<std::pair<std::string, std::string>> recorded_boxes() {
    std::lock_guard<std::mutex> lock(boxes_mutex);
    return boxes;
  }
};

}  // namespace core_test
