#include "desktop/recovery.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/console.h"
#include "base/glib_error.h"
#include "base/process.h"
#include "desktop/proxy.h"

namespace desktop {

namespace {

// Only a listener that takes the SYN but never answers (full backlog) can make the probe
// wait; it then counts as holding the port.
constexpr int PROBE_TIMEOUT_MS = 1000;

const std::string FAILED_LINE = LEFT_POINTING + "; switching it off failed.";

// A value in the GVariant text form, decoded as the given type; none when it is not one.
GVariant* parse_value(const GVariantType* type, const std::string& text) {
  GError* error = nullptr;
  GVariant* value = g_variant_parse(type, text.c_str(), nullptr, nullptr, &error);
  // A value that does not parse counts as not set; the caller has no use for the reason.
  if (error) base::take_error_message(error, "");
  return value;
}

bool take_string(const std::map<std::string, std::string>& values, const std::string& name,
                 std::string& out) {
  const auto it = values.find(name);
  if (it == values.end()) return false;
  GVariant* v = parse_value(G_VARIANT_TYPE_STRING, it->second);
  if (!v) return false;
  out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return true;
}

bool take_int(const std::map<std::string, std::string>& values, const std::string& name, int& out) {
  const auto it = values.find(name);
  if (it == values.end()) return false;
  GVariant* v = parse_value(G_VARIANT_TYPE_INT32, it->second);
  if (!v) return false;
  out = g_variant_get_int32(v);
  g_variant_unref(v);
  return true;
}

}  // namespace

std::optional<ProxySettings> parse_proxy_listing(const std::string& listing) {
  // "schema key value": schema and key hold no space; the value runs to the line's end.
  std::map<std::string, std::string> values;
  std::string_view rest(listing);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t first = line.find(' ');
    if (first == std::string_view::npos) continue;
    const size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    values[std::string(line.substr(0, second))] = std::string(line.substr(second + 1));
  }

  ProxySettings s;
  if (take_string(values, "org.gnome.system.proxy mode", s.mode) &&
      take_string(values, "org.gnome.system.proxy.http host", s.http_host) &&
      take_int(values, "org.gnome.system.proxy.http port", s.http_port) &&
      take_string(values, "org.gnome.system.proxy.https host", s.https_host) &&
      take_int(values, "org.gnome.system.proxy.https port", s.https_port) &&
      take_string(values, "org.gnome.system.proxy.socks host", s.socks_host) &&
      take_int(values, "org.gnome.system.proxy.socks port", s.socks_port))
    return s;
  return std::nullopt;
}

bool is_our_proxy(const ProxySettings& s) {
  using base::HTTP_PORT, base::LOCAL_HOST, base::SOCKS_PORT;
  return s.mode == "manual" && s.http_host == LOCAL_HOST && s.http_port == HTTP_PORT &&
         s.https_host == LOCAL_HOST && s.https_port == HTTP_PORT && s.socks_host == LOCAL_HOST &&
         s.socks_port == SOCKS_PORT;
}

bool accepts_connection(int port, int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: treat the port as held and change nothing
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool held = true;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    held = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 1) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      held = so_error == 0;
    }
  } else {
    held = false;  // refused, or no loopback at all
  }
  ::close(fd);
  return held;
}

std::optional<ProxySettings> read_proxy_settings() {
  // Any failure means "cannot tell", and the start then leaves the settings alone.
  const base::ChildEnd end =
      base::run_child({"gsettings", "list-recursively", "org.gnome.system.proxy"},
                      GSETTINGS_STEP_LIMIT, base::ChildOutput::capture, base::ChildErrors::discard);
  if (!end.succeeded()) return std::nullopt;
  return parse_proxy_listing(end.output);
}

bool recover_dead_proxy() {
  const std::optional<ProxySettings> settings = read_proxy_settings();
  if (!settings || !is_our_proxy(*settings)) return false;
  if (accepts_connection(base::HTTP_PORT, PROBE_TIMEOUT_MS)) return false;
  set_linux_proxy(false);
  // Switching off reports no failure of its own; read back so the line tells the truth.
  const std::optional<ProxySettings> after = read_proxy_settings();
  if (after && after->mode == "none") {
    base::write_line(RECOVERED_LINE);
    return true;
  }
  base::write_line(FAILED_LINE);
  return false;
}

namespace {
// The check's course: due once the lock is held, running on its worker, then done. The
// recovery lock takes nothing under it; its wait runs under the connection's switch lock.
enum class RecoveryState { none, due, running, done };
std::mutex recovery_mutex;
std::condition_variable recovery_ended;
RecoveryState recovery_state = RecoveryState::none;

// Starts the due check on its worker; the caller holds recovery_mutex.
void launch_recovery() {
  recovery_state = RecoveryState::running;
  std::thread([] {
    recover_dead_proxy();  // never throws: a failure is one console line at most
    // Notified under the lock: a waiter may return and end the process, destroying this
    // condition variable, as soon as it can see the state; not while it is being notified.
    std::lock_guard<std::mutex> lock(recovery_mutex);
    recovery_state = RecoveryState::done;
    recovery_ended.notify_all();
  }).detach();
}
}  // namespace

void expect_recovery() {
  std::lock_guard<std::mutex> lock(recovery_mutex);
  if (recovery_state == RecoveryState::none) recovery_state = RecoveryState::due;
}

void start_recovery() {
  std::lock_guard<std::mutex> lock(recovery_mutex);
  if (recovery_state == RecoveryState::due) launch_recovery();
}

void wait_for_recovery() {
  std::unique_lock<std::mutex> lock(recovery_mutex);
  // A switch that comes before the check has started starts it, and waits all the same.
  if (recovery_state == RecoveryState::due) launch_recovery();
  // Bounded: each settings step of the recovery has its own time limit.
  recovery_ended.wait(lock, [] { return recovery_state != RecoveryState::running; });
}

}  // namespace desktop
