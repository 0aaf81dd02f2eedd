#include "service/watchdog.h"

#include <chrono>
#include <thread>

#include "base/build_settings.h"
#include "base/console.h"
#include "core/share_link.h"
#include "core/xray.h"
#include "service/account.h"
#include "service/http.h"

namespace service {

namespace {

Request probe_request(const std::string& url) {
  Request request;
  request.method = "GET";
  request.url = url;
  request.connect_timeout_s = 5;
  request.read_timeout_s = 5;
  request.total_timeout_s = 15;
  return request;
}

}  // namespace

bool probe(const std::string& url, const std::string& proxy_url) {
  Request request = probe_request(url);
  request.proxy = ProxyMode::explicit_url;
  request.proxy_url = proxy_url;
  request.max_body_bytes = 64 * 1024;  // a 204 has no body at all
  try {
    return perform(request).status == 204;
  } catch (...) {
    return false;
  }
}

bool direct_probe(const std::string& url) {
  Request request = probe_request(url);
  request.proxy = ProxyMode::direct;
  request.keep_body = false;  // only the answer's arrival counts
  try {
    perform(request);  // any answer at all means the plain network works
    return true;
  } catch (...) {
    return false;
  }
}

void repair_stopped_core() {
  try {
    if (core::proxy_state.load() == 1 && !core::core_running()) core::start_while_connected();
  } catch (...) {
    // Silent like the rest of the watchdog; the next cycles try again.
  }
}

void refresh_config(const std::string& code) {
  base::write_line("Watchdog: Refreshing config...");
  // A new configuration restarts the core itself; without one (the account server away) the
  // core that died is started again on the configuration already on disk.
  if (!fetch_config_data(code)) repair_stopped_core();
}

int watchdog_cycle(int fail_count, const WatchdogIo& io) {
  // While disconnected nothing is sent and the count is kept for the next connect.
  if (io.proxy_state() != 1) return fail_count;
  if (io.probe()) return 0;
  ++fail_count;
  if (fail_count < 2) return fail_count;
  // Refresh only while the plain network works; otherwise try again on the next failure.
  if (!io.direct_probe()) return fail_count;
  io.refresh();
  return 0;
}

WatchdogIo watchdog_io(const std::string& code) {
  return WatchdogIo{
      [] { return core::proxy_state.load(); },
      [] { return probe(); },
      [] { return direct_probe(); },
      [code] { refresh_config(code); },
  };
}

void connection_watchdog(const std::string& code) {
  const WatchdogIo io = watchdog_io(code);
  int fail_count = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(15));
    fail_count = watchdog_cycle(fail_count, io);
  }
}

}  // namespace service
