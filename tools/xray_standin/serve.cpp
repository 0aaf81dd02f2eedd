// The SOCKS5 and HTTP listeners: one thread per connection, a bounded handshake, then a
// relay in both directions until each side has closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tools/xray_standin/standin.h"

namespace xray_standin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto HANDSHAKE_TIME = std::chrono::seconds(10);  // whole greeting or header
constexpr int CONNECT_TIMEOUT_MS = 10000;                  // per address tried
constexpr int IDLE_TIMEOUT_S = 300;                        // a relay with no traffic ends
// Compared with the length of the header block alone; body bytes that arrive along with it do not
// count.
constexpr std::size_t MAX_HEADER = 16 * 1024;
// Shared by all listeners together, not a limit for each.
constexpr int MAX_CONNECTIONS = 1000;
// With CONNECT_TIMEOUT_MS for each address, a name whose addresses all stay silent costs about 4 x
// 10 = 40 seconds.
constexpr std::size_t MAX_ADDRESSES_TRIED = 4;

// Set once by start_listeners before the accept threads exist and only read afterwards, so
// connection threads use it without a lock and may keep references into it.
std::shared_ptr<const Config> active_config;
// accept_loop counts a connection before starting its thread; handle takes it off again, or
// accept_loop itself does if no thread came to run.
std::atomic<int> active_connections{0};

// Closes the descriptor when the connection's handler returns, whichever way.
struct Socket {
  // -1 means there is nothing to close, so the result of a failed open_connection can be stored
  // here directly.
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Never negative, because poll treats a negative time-out as "wait for ever". A deadline already
// past gives 0, which still picks up data that is waiting.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

// Reads what is there, waiting until the deadline; 0 on end of stream, -1 on error or time-out.
ssize_t read_some(int fd, char* buf, std::size_t n, Clock::time_point deadline) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    pollfd p{fd, POLLIN, 0};
    // The wait is worked out anew on each attempt, so interruptions by signals do not stretch the
    // deadline.
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
  return -1;
}

// Takes no byte beyond n, so whatever the client sends early stays in the socket for the next
// step. End of stream before n bytes counts as failure; n = 0 succeeds without reading.
bool read_exact(int fd, void* buf, std::size_t n, Clock::time_point deadline) {
  auto* p = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = read_some(fd, p + done, n - done, deadline);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// send may take only part of the data, hence the loop. False means that some bytes may already
// have gone out, so the callers give up on the connection and do not retry.
bool write_all(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

bool write_all(int fd, const std::string& s) { return write_all(fd, s.data(), s.size()); }

// Makes a blocked send fail after this time, which write_all reports as false. Without it a peer
// that stops reading could hold a relay thread for good.
void set_send_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Any family other than AF_INET is laid out as IPv6. The address bytes are already in network
// order; only the port needs converting. The returned length is the one connect and bind expect
// for that family.
socklen_t to_sockaddr(const Address& a, std::uint16_t port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, a.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  std::memcpy(&s->sin6_addr, a.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

// Connects within the time-out; the descriptor is blocking again afterwards.
int connect_one(const Address& a, std::uint16_t port, int& error) {
  sockaddr_storage ss;
  const socklen_t len = to_sockaddr(a, port, ss);
  // Non-blocking only so that connect returns at once and poll can limit the wait; a blocking
  // connect would follow the system's own, often much longer, time-out.
  const int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    do {
      rc = ::poll(&p, 1, CONNECT_TIMEOUT_MS);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      error = ETIMEDOUT;
      ::close(fd);
      return -1;
    }
    // A socket also becomes writable when the connection attempt has failed, so poll alone does
    // not tell success; SO_ERROR holds the real outcome.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (rc < 0 || soerr != 0) {
      error = rc < 0 ? errno : soerr;
      ::close(fd);
      return -1;
    }
  } else if (rc != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// error is an errno value; resolve_failed tells a name that has no address.
int open_connection(const Destination& dest, std::vector<Address> addrs, int& error,
                    bool& resolve_failed) {
  resolve_failed = false;
  // Stands until an attempt fails with its own error, so callers see a sensible value even when no
  // address was tried.
  error = EHOSTUNREACH;
  // A literal address is used as it is. Addresses found during routing are reused, so the
  // connection goes to the same ones the rules were tested on; otherwise the name is resolved now.
  if (dest.domain.empty())
    addrs = {dest.ip};
  else if (addrs.empty())
    addrs = resolve(dest.domain);
  if (addrs.empty()) {
    resolve_failed = true;
    return -1;
  }
  if (addrs.size() > MAX_ADDRESSES_TRIED) addrs.resize(MAX_ADDRESSES_TRIED);
  // One after another, in the resolver's order; the first success wins. If all fail, error is that
  // of the last address tried.
  for (const auto& a : addrs) {
    const int fd = connect_one(a, dest.port, error);
    if (fd >= 0) return fd;
  }
  return -1;
}

// Copies both ways; an end of stream on one side is passed on as a half-close to the other.
void relay(int client, int origin) {
  // The poll below limits only the wait for incoming data; these time-outs limit the writes.
  set_send_timeout(client, IDLE_TIMEOUT_S);
  set_send_timeout(origin, IDLE_TIMEOUT_S);
  const int fds[2] = {client, origin};
  bool reading[2] = {true, true};
  char buf[16 * 1024];
  while (reading[0] || reading[1]) {
    pollfd p[2];
    // poll skips a negative descriptor. A side that has ended would otherwise be reported ready on
    // every round and the loop would spin.
    for (int i = 0; i < 2; ++i) p[i] = {reading[i] ? fds[i] : -1, POLLIN, 0};
    const int r = ::poll(p, 2, IDLE_TIMEOUT_S * 1000);
    if (r < 0 && errno == EINTR) continue;
    // A time-out here means that neither side sent anything for the whole idle period; traffic in
    // either direction starts the period afresh.
    if (r <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error are handled through recv as well: it returns data still queued first,
      // then 0 or the error.
      if (!reading[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::recv(fds[i], buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return;
      if (got == 0) {
        // Only this direction ends. A client that closes its sending side after the request can
        // still receive the whole answer.
        reading[i] = false;
        ::shutdown(fds[1 - i], SHUT_WR);
      } else if (!write_all(fds[1 - i], buf, static_cast<std::size_t>(got))) {
        return;
      }
    }
  }
}

// ---- SOCKS5 ------------------------------------------------------------------------------

enum : std::uint8_t {
  // These values go out unchanged as the second byte of the reply, so they must keep the numbers
  // SOCKS5 assigns.
  SOCKS_OK = 0x00,
  SOCKS_FAILURE = 0x01,
  SOCKS_NET_UNREACHABLE = 0x03,
  SOCKS_HOST_UNREACHABLE = 0x04,
  SOCKS_REFUSED = 0x05,
  SOCKS_BAD_COMMAND = 0x07,
  SOCKS_BAD_ADDRESS_TYPE = 0x08,
};

// The reply is version, code, a reserved zero, then address type, address and port: 10 bytes for
// IPv4, 22 for IPv6. bound_fd is given on success only, to report the local end of the connection
// to the origin.
void socks_reply(int fd, std::uint8_t code, int bound_fd = -1) {
  std::string r = {0x05, static_cast<char>(code), 0x00};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (bound_fd >= 0 && ::getsockname(bound_fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
      ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    r += '\x04';
    // getsockname delivers address and port in network order, which is what the protocol wants, so
    // they are copied raw.
    r.append(reinterpret_cast<const char*>(&s->sin6_addr), 16);
    r.append(reinterpret_cast<const char*>(&s->sin6_port), 2);
  } else {
    const auto* s = reinterpret_cast<sockaddr_in*>(&ss);  // zeros unless bound over IPv4
    r += '\x01';
    if (bound_fd >= 0 && ss.ss_family == AF_INET) {
      r.append(reinterpret_cast<const char*>(&s->sin_addr), 4);
      r.append(reinterpret_cast<const char*>(&s->sin_port), 2);
    } else {
      // Four zero address bytes and two zero port bytes: the field must be present even when there
      // is nothing to report.
      r.append(6, '\0');
    }
  }
  write_all(fd, r);
}

std::uint8_t socks_code(int error, bool resolve_failed) {
  // Must come first: after a failed lookup no connection was tried, and error holds only its
  // initial value.
  if (resolve_failed) return SOCKS_HOST_UNREACHABLE;
  switch (error) {
    case ECONNREFUSED: return SOCKS_REFUSED;
    case ENETUNREACH: return SOCKS_NET_UNREACHABLE;
    case EHOSTUNREACH:
    case ETIMEDOUT: return SOCKS_HOST_UNREACHABLE;
    default: return SOCKS_FAILURE;
  }
}

// Reads greeting, method choice and request in the order the protocol fixes, all under one
// deadline, so a client cannot gain time by sending slowly. Then it routes, connects, replies and
// relays. The caller owns fd; a plain return ends the connection.
void serve_socks(int fd) {
  const auto deadline = Clock::now() + HANDSHAKE_TIME;
  unsigned char head[2];
  if (!read_exact(fd, head, 2, deadline) || head[0] != 0x05) return;
  // The count is a single byte, so 255 entries are enough for any greeting.
  unsigned char methods[255];
  if (!read_exact(fd, methods, head[1], deadline)) return;
  if (std::find(methods, methods + head[1], 0x00) == methods + head[1]) {
    write_all(fd, "\x05\xff", 2);  // only "no authentication" is offered
    return;
  }
  if (!write_all(fd, "\x05\x00", 2)) return;

  unsigned char req[4];
  if (!read_exact(fd, req, 4, deadline) || req[0] != 0x05) return;
  std::string host;
  if (req[3] == 0x01 || req[3] == 0x04) {
    const std::size_t n = req[3] == 0x01 ? 4 : 16;
    unsigned char raw[16];
    if (!read_exact(fd, raw, n, deadline)) return;
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(req[3] == 0x01 ? AF_INET : AF_INET6, raw, text, sizeof text);
    // Turned into text so that literal addresses and names share one path through
    // make_destination.
    host = text;
  } else if (req[3] == 0x03) {
    unsigned char len = 0;
    if (!read_exact(fd, &len, 1, deadline)) return;
    host.resize(len);
    if (len == 0 || !read_exact(fd, host.data(), len, deadline)) return;
  } else {
    // The length of the address is unknown for an unknown type, so the rest of the request cannot
    // be read.
    socks_reply(fd, SOCKS_BAD_ADDRESS_TYPE);
    return;
  }
  unsigned char port_raw[2];
  if (!read_exact(fd, port_raw, 2, deadline)) return;
  // Tested only after address and port are read: closing a socket with unread input can reset the
  // connection and lose the reply.
  if (req[1] != 0x01) {  // BIND and UDP ASSOCIATE are not served
    socks_reply(fd, SOCKS_BAD_COMMAND);
    return;
  }
  Destination dest;
  // High byte first: 0x01 0xBB gives 1 x 256 + 187 = 443.
  const auto port = static_cast<std::uint16_t>(port_raw[0] << 8 | port_raw[1]);
  if (host.find('\0') != std::string::npos || !make_destination(host, port, dest)) {
    socks_reply(fd, SOCKS_HOST_UNREACHABLE);
    return;
  }
  std::vector<Address> resolved;
  const Outbound& out = active_config->outbounds[route(*active_config, dest, resolved)];
  if (out.protocol == "blackhole") return;  // closed at once, no reply
  int error = 0;
  bool resolve_failed = false;
  Socket origin{open_connection(dest, resolved, error, resolve_failed)};
  if (origin.fd < 0) {
    socks_reply(fd, socks_code(error, resolve_failed));
    return;
  }
  // Must go out before the relay starts, or the origin's first bytes would arrive where the client
  // expects the reply.
  socks_reply(fd, SOCKS_OK, origin.fd);
  relay(fd, origin.fd);
}

// ---- HTTP --------------------------------------------------------------------------------

void http_status(int fd, int code, const char* reason) {
  write_all(fd, "HTTP/1.1 " + std::to_string(code) + " " + reason +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "host", "host:port", "[v6]" or "[v6]:port"; default_port < 0 makes the port required.
bool split_host_port(const std::string& s, int default_port, std::string& host,
                     std::uint16_t& port) {
  std::string port_text;
  bool has_port = false;
  if (!s.empty() && s[0] == '[') {
    // For "[::1]:8080" the bracket closes at index 4, so the host is "::1" and the rest ":8080".
    // Anything but a colon after the bracket is refused.
    const auto close = s.find(']');
    if (close == std::string::npos) return false;
    host = s.substr(1, close - 1);
    const std::string rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      has_port = true;
      port_text = rest.substr(1);
    }
  } else {
    // The first colon splits, so an IPv6 address without brackets fails: "fe80::1" leaves ":1" as
    // the port, which is not a number.
    const auto colon = s.find(':');
    host = s.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port_text = s.substr(colon + 1);
    }
  }
  if (host.empty()) return false;
  if (!has_port) {
    if (default_port < 0) return false;
    port = static_cast<std::uint16_t>(default_port);
    return true;
  }
  // Five digits at most keep std::stoi in range; 99999 passes here and fails the port check below.
  // "host:" with nothing after the colon is refused rather than given the default.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](unsigned char c) { return std::isdigit(c); }))
    return false;
  const int p = std::stoi(port_text);
  if (p < 1 || p > 65535) return false;
  port = static_cast<std::uint16_t>(p);
  return true;
}

// The end of the header block (past its blank line), npos while it is incomplete.
std::size_t header_end(const std::string& buf) {
  const auto crlf = buf.find("\r\n\r\n");
  const auto lf = buf.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
  // Bare line feeds are accepted too, and whichever blank line comes first ends the header. In
  // "A\n\nB\r\n\r\n" that is index 1, so the result is 3 and the rest counts as body.
  if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) return crlf + 4;
  return lf + 2;
}

// Accepts both line endings and drops blank lines, so empty lines before the request line do no
// harm and the result may be empty.
std::vector<std::string> split_lines(const std::string& head) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t end = head.find('\n', pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// Collects the header block, checks it and works out the destination. A CONNECT request becomes a
// plain tunnel; any other is rewritten for the origin. Bad requests are answered before routing,
// so they cause no lookup and no connection.
void serve_http(int fd) {
  const auto deadline = Clock::now() + HANDSHAKE_TIME;
  std::string buf;
  std::size_t end = std::string::npos;
  char chunk[4096];
  while ((end = header_end(buf)) == std::string::npos) {
    // Checked before each read, so the buffer holds at most 16384 + 4096 bytes.
    if (buf.size() > MAX_HEADER) {
      http_status(fd, 431, "Request Header Fields Too Large");
      return;
    }
    const ssize_t got = read_some(fd, chunk, sizeof chunk, deadline);
    if (got <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(got));
  }
  // The blank line may turn up in the last chunk although the header is already too long, a case
  // the loop does not catch.
  if (end > MAX_HEADER) {
    http_status(fd, 431, "Request Header Fields Too Large");
    return;
  }
  // These bytes have left the socket, so relay will not see them; they are sent to the origin by
  // hand further down.
  const std::string leftover = buf.substr(end);  // request body or tunnel data sent early
  const std::vector<std::string> lines = split_lines(buf.substr(0, end));
  if (lines.empty()) {
    http_status(fd, 400, "Bad Request");
    return;
  }
  const std::string& request_line = lines[0];
  const auto sp1 = request_line.find(' ');
  const auto sp2 = sp1 == std::string::npos ? sp1 : request_line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so method, target and version are clear-cut and a target
  // cannot contain a space.
  if (sp2 == std::string::npos || request_line.find(' ', sp2 + 1) != std::string::npos ||
      request_line.compare(sp2 + 1, 5, "HTTP/") != 0) {
    http_status(fd, 400, "Bad Request");
    return;
  }
  const std::string method = request_line.substr(0, sp1);
  const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = request_line.substr(sp2 + 1);
  const bool tunnel = method == "CONNECT";

  std::string authority, path;
  if (tunnel) {
    authority = target;
  } else {
    // A proxy request carries the full URL; a bare path such as "/index.html" names no host to
    // connect to.
    if (lower(target.substr(0, 7)) != "http://") {
      http_status(fd, 400, "Bad Request");
      return;
    }
    const auto slash = target.find_first_of("/?#", 7);
    authority = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    path = slash == std::string::npos ? "/" : target.substr(slash);
    if (path[0] != '/') path = "/" + path;
    const auto hash = path.find('#');
    if (hash != std::string::npos) path.resize(hash);
    const auto at = authority.rfind('@');  // credentials in the URL are not sent on
    if (at != std::string::npos) authority.erase(0, at + 1);
  }
  std::string host;
  std::uint16_t port = 0;
  Destination dest;
  // CONNECT must name its port; a plain URL falls back to 80.
  if (!split_host_port(authority, tunnel ? -1 : 80, host, port) ||
      !make_destination(host, port, dest)) {
    http_status(fd, 400, "Bad Request");
    return;
  }

  std::string request;
  if (!tunnel) {
    // The origin gets the path alone, not the full URL the client sent to the proxy.
    request = method + " " + path + " " + version + "\r\n";
    bool has_host = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto colon = lines[i].find(':');
      if (colon == std::string::npos || colon == 0) {
        http_status(fd, 400, "Bad Request");
        return;
      }
      const std::string name = lower(lines[i].substr(0, colon));
      // These concern only the link between client and proxy. Passing on the client's Connection
      // header would also contradict the one added below.
      if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
          name == "keep-alive")
        continue;
      if (name == "host") has_host = true;
      request += lines[i] + "\r\n";
    }
    if (!has_host) request += "Host: " + authority + "\r\n";
    // Asks the origin to close after one response. The relay copies bytes blindly, so a second
    // request on this connection would reach the same origin without being rewritten or routed.
    request += "Connection: close\r\n\r\n";
  }

  std::vector<Address> resolved;
  const Outbound& out = active_config->outbounds[route(*active_config, dest, resolved)];
  if (out.protocol == "blackhole") return;  // closed at once, no answer
  int error = 0;
  bool resolve_failed = false;
  Socket origin{open_connection(dest, resolved, error, resolve_failed)};
  if (origin.fd < 0) {
    // A failed lookup leaves EHOSTUNREACH in error and so is answered with 502.
    if (error == ETIMEDOUT)
      http_status(fd, 504, "Gateway Timeout");
    else
      http_status(fd, 502, "Bad Gateway");
    return;
  }
  if (tunnel) {
    if (!write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  } else if (!write_all(origin.fd, request)) {
    return;
  }
  // Must follow the rewritten header, since for a plain request these bytes are the start of its
  // body.
  if (!leftover.empty() && !write_all(origin.fd, leftover)) return;
  relay(fd, origin.fd);
}

// ---- listeners ---------------------------------------------------------------------------

void handle(int fd, bool socks) {
  // Takes over the descriptor, which is closed when this function returns.
  Socket client{fd};
  // An exception that left a thread's function would end the whole process.
  try {
    if (socks)
      serve_socks(fd);
    else
      serve_http(fd);
  } catch (...) {
    // A connection's trouble ends that connection only.
  }
  --active_connections;
}

void accept_loop(int listen_fd, bool socks) {
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Errors such as running out of descriptors last for a while; the pause keeps the loop from
      // spinning until they clear.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Counting first and testing the result is one atomic step, so two listeners cannot both take
    // the last place. The 1001st connection sees 1001, takes its count back and is closed.
    if (++active_connections > MAX_CONNECTIONS) {
      --active_connections;
      ::close(fd);
      continue;
    }
    try {
      std::thread(handle, fd, socks).detach();
    } catch (...) {
      // The thread did not start, so handle will neither lower the count nor close the descriptor.
      --active_connections;
      ::close(fd);
    }
  }
}

// Returns a listening descriptor that the caller owns, or throws with the reason. l.listen has to
// be a literal address, since names are not resolved here.
int bind_listener(const Listener& l) {
  Address a;
  parse_address(l.listen, a);
  sockaddr_storage ss;
  const socklen_t len = to_sockaddr(a, static_cast<std::uint16_t>(l.port), ss);
  const int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error(std::string("cannot make a socket: ") + std::strerror(errno));
  const int one = 1;
  // A restarted core must get its ports back while old connections linger in TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A restart spawns the new core right after signalling the old one, which may still hold
  // the port for a moment: retry a busy port briefly (20 x 50 ms) before giving up.
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // Only a busy port is worth waiting for; any other error, such as a missing permission, ends the
  // loop at once.
  for (int attempt = 0; rc != 0 && errno == EADDRINUSE && attempt < 20; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  }
  if (rc != 0 || ::listen(fd, 128) != 0) {
    // Saved first, because close may overwrite errno.
    const std::string reason = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen on " + l.listen + " port " + std::to_string(l.port) +
                             " (" + l.protocol + "): " + reason);
  }
  return fd;
}

}  // namespace

// Works in two steps: all ports are bound before any thread accepts. If one fails, those already
// open are closed and the exception goes on to the caller, so a failed start serves nothing.
void start_listeners(const Config& config) {
  // A copy, so the threads do not depend on how long the caller keeps its own.
  active_config = std::make_shared<const Config>(config);
  std::vector<int> fds;
  try {
    for (const auto& l : config.inbounds) fds.push_back(bind_listener(l));
  } catch (...) {
    for (int fd : fds) ::close(fd);
    throw;
  }
  // fds[i] belongs to inbounds[i], as both follow the same order. Any protocol other than "socks"
  // is served as HTTP. The threads are detached and run until the process ends.
  for (std::size_t i = 0; i < fds.size(); ++i)
    std::thread(accept_loop, fds[i], config.inbounds[i].protocol == "socks").detach();
}

}  // namespace xray_standin
