// A small HTTPS client over libcurl for the service's requests.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace service {

enum class ProxyMode {
  direct,       // ignore every proxy named in the environment
  explicit_url, // through Request::proxy_url only
  environment,  // the environment's https_proxy / all_proxy / no_proxy
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::string body;          // sent when not empty (POST)
  std::string content_type;  // e.g. "application/json"
  ProxyMode proxy = ProxyMode::direct;
  std::string proxy_url;
  long connect_timeout_s = 10;
  long read_timeout_s = 10;  // no byte for this long ends the request
  // Streams the body instead of collecting it; return false to abort.
  std::function<bool(const char*, std::size_t)> on_data;
  // Given the final answer's status before its first body byte; return false to leave the
  // body unread (perform then returns that status with no body instead of failing).
  std::function<bool(long)> on_status;
};

struct Response {
  long status = 0;   // of the final answer after redirects
  std::string body;  // empty when on_data streamed it
};

// Initialises libcurl; called before workers start (perform also calls it, once).
void init_http();

// Performs the request with certificate verification always on (CA_BUNDLE when set).
// Throws std::runtime_error with curl's error text on any transport failure.
Response perform(const Request& request);

}  // namespace service
