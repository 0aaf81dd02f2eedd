// A small HTTPS client over libcurl for the service's requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace service {

enum class ProxyMode {
  direct,        // ignore every proxy named in the environment
  explicit_url,  // through Request::proxy_url only
  environment,   // the environment's https_proxy / all_proxy / no_proxy
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::string body;          // sent when not empty (POST)
  std::string content_type;  // e.g. "application/json"
  ProxyMode proxy = ProxyMode::direct;
  std::string proxy_url;
  long connect_timeout_s = 10;
  long read_timeout_s = 10;  // less than min_bytes_per_s over this long ends the request
  long min_bytes_per_s = 1;
  long total_timeout_s = 0;  // the whole request, redirects included; 0: no limit
  // Schemes the address may use, and those a redirect may lead to, in libcurl's list form
  // ("http,https", "https").
  std::string protocols = "http,https";
  std::string redirect_protocols = "http,https";
  // A body (streamed or kept) longer than this ends the request as a failure; 0: no limit.
  std::size_t max_body_bytes = 0;
  bool keep_body = true;  // false: the body is read and dropped, only the answer counts
  // Streams the body instead of collecting it; return false to abort.
  std::function<bool(const char*, std::size_t)> on_data;
  // Given the final answer's status before its first body byte; return false to leave the
  // body unread (perform then returns that status with no body instead of failing).
  std::function<bool(long)> on_status;
  // Called while the request runs, at least about once a second even when nothing arrives:
  // the body's bytes so far and its announced length (0 when unknown). Return false to abort.
  std::function<bool(std::uint64_t received, std::uint64_t total)> on_progress;
};

// What ended a request that failed in transport, for callers that explain it in their own
// words; the exception's text keeps the technical detail.
enum class Failure {
  other,
  no_answer,       // no connection within connect_timeout_s
  stalled,         // connected, then too slow (read_timeout_s) or past total_timeout_s
  scheme_refused,  // the address or a redirect used a scheme outside the allowed ones
  too_large,       // the body passed max_body_bytes
};

struct TransferError : std::runtime_error {
  TransferError(Failure failure, const std::string& detail)
      : std::runtime_error(detail), failure(failure) {}
  Failure failure;
};

struct Response {
  long status = 0;   // of the final answer after redirects
  std::string body;  // empty when on_data streamed it or keep_body was false
};

// Performs the request with certificate verification always on (CA_BUNDLE when set).
// Throws TransferError with curl's error text on any transport failure, a body over
// max_body_bytes, a scheme outside protocols or a redirect to one outside redirect_protocols,
// or an abort by on_data or on_progress (Failure::other); std::runtime_error when libcurl
// cannot be loaded or set up.
Response perform(const Request& request);

}  // namespace service
