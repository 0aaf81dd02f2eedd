#include "service/watchdog.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "app/build_settings.h"
#include "core/share_link.h"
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
  return request;
}

}  // namespace

bool probe(const std::string& url, const std::string& proxy_url) {
  Request request = probe_request(url);
  request.proxy = ProxyMode::explicit_url;
  request.proxy_url = proxy_url;
  try {
    return perform(request).status == 204;
  } catch (...) {
    return false;
  }
}

bool direct_probe(const std::string& url) {
  Request request = probe_request(url);
  request.proxy = ProxyMode::direct;
  try {
    perform(request);  // any answer at all means the plain network works
    return true;
  } catch (...) {
    return false;
  }
}

void refresh_config(const std::string& code) {
  std::cout << "Watchdog: Refreshing config...\n" << std::flush;
  fetch_config_data(code);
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

void connection_watchdog(const std::string& code) {
  const WatchdogIo io{
      [] { return core::proxy_state.load(); },
      [] { return probe(); },
      [] { return direct_probe(); },
      [code] { refresh_config(code); },
  };
  int fail_count = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(15));
    fail_count = watchdog_cycle(fail_count, io);
  }
}

}  // namespace service
