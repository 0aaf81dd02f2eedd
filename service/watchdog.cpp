#include "service/watchdog.h"

#include <chrono>
#include <thread>

#include "base/build_settings.h"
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

int watchdog_cycle(int fail_count, const WatchdogIo& io) {
  // While disconnected nothing is sent and the count is kept for the next connect.
  if (io.proxy_state() != 1) return fail_count;
  const auto report = [&io](Finding f) {
    if (io.report) io.report(f);
  };
  if (io.probe()) {
    report(Finding::answered);
    return 0;
  }
  ++fail_count;
  if (fail_count < 2) return fail_count;
  // Refresh only while the plain network works; otherwise try again on the next failure.
  if (!io.direct_probe()) {
    report(Finding::failing_network_down);
    return fail_count;
  }
  report(Finding::failing_network_up);
  io.refresh();
  return 0;
}

void connection_watchdog(const WatchdogIo& io) {
  int fail_count = 0;
  for (;;) {
    std::this_thread::sleep_for(base::WATCHDOG_CYCLE);
    fail_count = watchdog_cycle(fail_count, io);
  }
}

}  // namespace service
