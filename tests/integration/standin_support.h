// Helpers for the tests of the stand-in core: the configuration document in the shape the
// program writes, starting the stand-in, small loopback servers and SOCKS/HTTP clients.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace standin_test {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr int SOCKS_PORT = 10809;
constexpr int HTTP_PORT = 1080;
constexpr int IO_TIMEOUT_S = 15;  // every socket read and write in the tests is bounded by this

inline std::string xray_path() { return test_support::bin_dir() + "/xray"; }

// The document exactly as the program writes it.
inline ordered_json real_document() {
  auto rule = [](const char* key, std::vector<std::string> values, const char* tag) {
    ordered_json r;
    r["type"] = "field";
    r[key] = values;
    r["outboundTag"] = tag;
    return r;
  };
  ordered_json doc;
  doc["log"] = {{"loglevel", "none"}};
  doc["routing"]["domainStrategy"] = "IPIfNonMatch";
  doc["routing"]["rules"] =
      ordered_json::array({rule("domain", {"geosite:category-ads-all"}, "block"),
                           rule("protocol", {"bittorrent"}, "direct"),
                           rule("domain", {"geosite:geolocation-!cn"}, "proxy"),
                           rule("ip", {"geoip:cn", "geoip:private"}, "direct")});
  doc["inbounds"] = ordered_json::array(
      {ordered_json{{"listen", "127.0.0.1"}, {"port", SOCKS_PORT}, {"protocol", "socks"}},
       ordered_json{{"listen", "127.0.0.1"}, {"port", HTTP_PORT}, {"protocol", "http"}}});
  ordered_json user{{"id", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                    {"encryption", "none"},
                    {"flow", "xtls-rprx-vision"}};
  ordered_json server{{"address", "hk1.vpn.test"}, {"port", 443}, {"users", {user}}};
  ordered_json reality{{"show", false},
                       {"fingerprint", "chrome"},
                       {"serverName", "hk1.vpn.test"},
                       {"publicKey", "dGVzdC1kZWZhdWx0LXB1YmxpYy1rZXktMzItYnl0ZXM"},
                       {"shortId", ""},
                       {"spiderX", ""}};
  ordered_json proxy;
  proxy["protocol"] = "vless";
  proxy["settings"] = {{"vnext", {server}}};
  proxy["streamSettings"] = {
      {"network", "tcp"}, {"security", "reality"}, {"realitySettings", reality}};
  proxy["tag"] = "proxy";
  doc["outbounds"] =
      ordered_json::array({proxy, ordered_json{{"protocol", "freedom"}, {"tag", "direct"}},
                           ordered_json{{"protocol", "blackhole"}, {"tag", "block"}}});
  return doc;
}

// A stand-in started on a document in its own directory, its output and error output kept in
// files.
struct Standin {
  test_support::TempDir dir;
  std::string config_path = dir / "config.json";
  std::string stdout_path = dir / "stdout.txt";
  std::string stderr_path = dir / "stderr.txt";
  std::unique_ptr<test_support::Child> child;

  void start(const std::string& document) {
    test_support::write_file(config_path, document, 0600);
    child = std::make_unique<test_support::Child>(
        std::vector<std::string>{xray_path(), "run", "-c", config_path}, std::vector<std::string>{},
        stdout_path, stderr_path);
  }
  std::string output() const {
    return test_support::file_exists(stdout_path) ? test_support::read_file(stdout_path) : "";
  }
  // True once both listeners answer; false when the stand-in ended or never listened.
  bool wait_listening() {
    const bool up = test_support::wait_until(
        [&] {
          return !child->running() ||
                 (test_support::port_open(SOCKS_PORT) && test_support::port_open(HTTP_PORT));
        },
        10s);
    return up && child->running();
  }
  std::string error_output() const {
    return test_support::file_exists(stderr_path) ? test_support::read_file(stderr_path) : "";
  }
};

// A descriptor closed when the object goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// A loopback socket bound to a port of the kernel's choice, listening or not; the port stays
// taken (and, when not listening, refuses connections) for as long as the socket is open.
inline int bind_loopback(Fd& socket_fd, bool listening) {
  socket_fd.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket_fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  if (listening && ::listen(socket_fd.fd, 1) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(socket_fd.fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline void set_io_timeouts(int fd) {
  timeval tv{IO_TIMEOUT_S, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline bool ipv6_loopback_available() {
  Fd s(::socket(AF_INET6, SOCK_STREAM, 0));
  if (s.fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Connects to 127.0.0.1 (or ::1) at port; -1 when refused.
inline int connect_local(int port, int family = AF_INET) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_io_timeouts(fd);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Up to n bytes; fewer when the peer closes, fails or stays silent past the time-out.
inline std::string recv_exact(int fd, std::size_t n) {
  std::string out;
  char buf[16384];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Everything until the peer closes (bounded by limit and the read time-out).
inline std::string recv_until_eof(int fd, std::size_t limit = 1 << 22) {
  return recv_exact(fd, limit);
}

// Reads an HTTP response head byte by byte, so that no tunnel byte behind it is consumed.
inline std::string recv_head(int fd) {
  std::string head;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    char c;
    if (::recv(fd, &c, 1, 0) != 1) break;
    head += c;
  }
  return head;
}

// Sends the no-authentication greeting and a CONNECT to host:port (IPv4, IPv6 or domain).
// Returns the whole reply, or what came before the stand-in closed (empty: no reply at all).
inline std::string socks_connect(int fd, const std::string& host, int port,
                                 unsigned char command = 0x01) {
  if (!send_all(fd, std::string("\x05\x01\x00", 3))) return "no greeting sent";
  if (recv_exact(fd, 2) != std::string("\x05\x00", 2)) return "no method accepted";
  std::string req = {0x05, static_cast<char>(command), 0x00};
  unsigned char raw[16];
  if (inet_pton(AF_INET, host.c_str(), raw) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<char*>(raw), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), raw) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<char*>(raw), 16);
  } else {
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (!send_all(fd, req)) return "";
  std::string reply = recv_exact(fd, 4);
  if (reply.size() < 4) return reply;
  const std::size_t addr = reply[3] == 0x04 ? 16 : reply[3] == 0x03 ? 0 : 4;
  return reply + recv_exact(fd, addr + 2);
}

inline std::string http_connect(int fd, const std::string& authority,
                                const std::string& early = "") {
  if (!send_all(fd,
                "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n" + early))
    return "";
  return recv_head(fd);
}

// A loopback server that runs handler on each accepted connection in its own thread.
struct TestServer {
  explicit TestServer(std::function<void(int)> handler, int family = AF_INET)
      : handler_(std::move(handler)) {
    listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(listen_fd_, 128) != 0)
      throw std::runtime_error("test server cannot listen");
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TestServer() {
    stop_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : workers_) t.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port = 0;
  std::atomic<int> accepted{0};
  std::atomic<int> open_now{0};
  std::atomic<int> most_open{0};

 private:
  void accept_loop() {
    // Bounded: at most 10 minutes of 100 ms polls.
    for (int i = 0; i < 6000 && !stop_; ++i) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      set_io_timeouts(fd);
      ++accepted;
      const int now = ++open_now;
      int seen = most_open.load();
      while (now > seen && !most_open.compare_exchange_weak(seen, now)) {
      }
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, fd] {
        handler_(fd);
        --open_now;
        ::close(fd);
      });
    }
  }
  std::function<void(int)> handler_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// Echoes everything back; when the client half-closes, half-closes in turn.
inline void echo(int fd) {
  char buf[16384];
  for (int i = 0; i < 100000; ++i) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!send_all(fd, std::string(buf, static_cast<std::size_t>(n)))) break;
  }
  ::shutdown(fd, SHUT_WR);
}

// Sends data, half-closes, and returns everything that comes back until the peer closes.
// The sender runs on its own thread so that large payloads cannot deadlock on full buffers.
inline std::string round_trip(int fd, const std::string& data) {
  std::thread sender([&] {
    send_all(fd, data);
    ::shutdown(fd, SHUT_WR);
  });
  std::string back = recv_until_eof(fd, data.size() + 4096);
  sender.join();
  return back;
}

}  // namespace standin_test
