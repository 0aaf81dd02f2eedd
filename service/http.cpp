#include "service/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/build_settings.h"
#include "base/library.h"

namespace service {

namespace {

// libcurl and the TLS, name and directory libraries under it are loaded on the first request
// instead of at exec: nothing before the first window needs them, and loading them would add
// about a tenth to the time until it shows. Loaded once and never unloaded.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

Curl loaded_curl;
std::once_flag curl_ready;

constexpr const char LIBCURL[] = "libcurl.so.4";

// The first request loads and initialises it (curl_global_init is not thread-safe); a failed
// load is tried again by the next request.
const Curl& curl() {
  std::call_once(curl_ready, [] {
    const base::Library library(LIBCURL);
    Curl c{};
    library.find("curl_global_init", c.global_init);
    library.find("curl_easy_init", c.easy_init);
    library.find("curl_easy_setopt", c.easy_setopt);
    library.find("curl_easy_getinfo", c.easy_getinfo);
    library.find("curl_easy_perform", c.easy_perform);
    library.find("curl_easy_cleanup", c.easy_cleanup);
    library.find("curl_easy_strerror", c.easy_strerror);
    library.find("curl_slist_append", c.slist_append);
    library.find("curl_slist_free_all", c.slist_free_all);
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("cannot initialise libcurl");
    loaded_curl = c;
  });
  return loaded_curl;
}

// What the body callback keeps between its calls, and what it tells perform afterwards.
struct Sink {
  const Request* request;
  std::string* body;
  CURL* curl;
  bool status_seen = false;
  bool stopped_at_status = false;
  std::size_t received = 0;
  bool over_cap = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (!sink->status_seen) {
    // libcurl hands over no body of a redirect it follows, so this is the final answer.
    sink->status_seen = true;
    long status = 0;
    curl().easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (sink->request->on_status && !sink->request->on_status(status)) {
      sink->stopped_at_status = true;
      return 0;
    }
  }
  const std::size_t cap = sink->request->max_body_bytes;
  // Stopped before the bytes past the cap are kept, so memory stays bounded by the cap.
  if (cap != 0 && n > cap - sink->received) {
    sink->over_cap = true;
    return 0;
  }
  sink->received += n;
  if (sink->request->on_data) return sink->request->on_data(data, n) ? n : 0;
  if (sink->request->keep_body) sink->body->append(data, n);
  return n;
}

int on_transfer(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  const auto* request = static_cast<const Request*>(user);
  return request->on_progress(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total))
             ? 0
             : 1;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

void check(CURLcode code) {
  if (code != CURLE_OK) throw std::runtime_error(curl().easy_strerror(code));
}

// The kind of a failed transfer, from libcurl's code (its texts vary between versions).
Failure failure_of(const Curl& lib, CURL* h, CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: {
      // The same code ends a connect that never completes and a transfer that stalls.
      curl_off_t connected_after = 0;
      const bool known = lib.easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_after) == CURLE_OK;
      return known && connected_after == 0 ? Failure::no_answer : Failure::stalled;
    }
    case CURLE_UNSUPPORTED_PROTOCOL: return Failure::scheme_refused;
    default: return Failure::other;
  }
}

// The address, the schemes it and its redirects may use, and who we say we are. The error
// text of a failed transfer lands in error_text.
void set_address(const Curl& lib, CURL* h, const Request& request, char* error_text) {
  check(lib.easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  check(lib.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text));
  // Workers run this; signals would disturb the rest of the program.
  check(lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  check(lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.protocols.c_str()));
  check(lib.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_protocols.c_str()));
  check(lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  check(lib.easy_setopt(h, CURLOPT_MAXREDIRS, 10L));
  check(lib.easy_setopt(h, CURLOPT_USERAGENT, "verarovuv"));
}

// Certificates are always verified, against CA_BUNDLE when the build names one.
void set_trust(const Curl& lib, CURL* h) {
  check(lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  check(lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (base::CA_BUNDLE[0] != '\0') {
    // A configured bundle is the whole trust store.
    check(lib.easy_setopt(h, CURLOPT_CAINFO, base::CA_BUNDLE));
    check(lib.easy_setopt(h, CURLOPT_CAPATH, nullptr));
  }
}

void set_limits(const Curl& lib, CURL* h, const Request& request) {
  check(lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s));
  // A read time-out: less than min_bytes_per_s over that many seconds ends the request.
  check(lib.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.min_bytes_per_s));
  check(lib.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.read_timeout_s));
  // A server that drips its answer passes the read time-out; this bounds the whole request.
  check(lib.easy_setopt(h, CURLOPT_TIMEOUT, request.total_timeout_s));
  if (request.max_body_bytes != 0) {
    // An announced length over the cap fails before any of the body is read.
    check(lib.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                          static_cast<curl_off_t>(request.max_body_bytes)));
  }
}

void set_proxy(const Curl& lib, CURL* h, const Request& request) {
  switch (request.proxy) {
    case ProxyMode::direct:
      // An empty proxy disables the environment's proxy variables as well.
      check(lib.easy_setopt(h, CURLOPT_PROXY, ""));
      break;
    case ProxyMode::explicit_url:
      check(lib.easy_setopt(h, CURLOPT_PROXY, request.proxy_url.c_str()));
      // Otherwise the environment's no_proxy could still route around the proxy.
      check(lib.easy_setopt(h, CURLOPT_NOPROXY, ""));
      break;
    case ProxyMode::environment:
      break;  // libcurl reads http_proxy, https_proxy, all_proxy and no_proxy itself
  }
}

// The request's headers, set on the handle; the handle uses the list until the transfer ends.
std::unique_ptr<curl_slist, ListDeleter> set_headers(const Curl& lib, CURL* h,
                                                     const Request& request) {
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&headers, &lib](const std::string& line) {
    curl_slist* list = lib.slist_append(headers.get(), line.c_str());
    if (!list) throw std::runtime_error("out of memory");
    headers.release();
    headers.reset(list);
  };
  if (!request.content_type.empty()) add_header("Content-Type: " + request.content_type);
  add_header("Expect:");
  check(lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  return headers;
}

void set_method_and_body(const Curl& lib, CURL* h, const Request& request) {
  if (request.method == "POST" || !request.body.empty()) {
    check(lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(request.body.size())));
    check(lib.easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body.c_str()));
    if (request.method != "POST")
      check(lib.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  } else if (request.method != "GET") {
    check(lib.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
}

void set_callbacks(const Curl& lib, CURL* h, const Request& request, Sink& sink) {
  check(lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  check(lib.easy_setopt(h, CURLOPT_WRITEDATA, &sink));
  if (request.on_progress) {
    check(lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer));
    check(lib.easy_setopt(h, CURLOPT_XFERINFODATA, &request));
    check(lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  }
}

// Throws the TransferError that says what ended a failed transfer; returns when it succeeded
// or on_status chose to leave the body unread.
void check_transfer(const Curl& lib, CURL* h, CURLcode rc, const Sink& sink,
                    const char* error_text) {
  if (rc == CURLE_WRITE_ERROR && sink.stopped_at_status) return;
  if (sink.over_cap || rc == CURLE_FILESIZE_EXCEEDED)
    throw TransferError(
        Failure::too_large,
        "the answer is longer than " + std::to_string(sink.request->max_body_bytes) + " bytes");
  if (rc != CURLE_OK) {
    const std::string detail = error_text[0] ? error_text : lib.easy_strerror(rc);
    throw TransferError(failure_of(lib, h, rc), detail);
  }
}

}  // namespace

Response perform(const Request& request) {
  const Curl& lib = curl();
  std::unique_ptr<CURL, EasyDeleter> handle(lib.easy_init());
  if (!handle) throw std::runtime_error("cannot create a libcurl handle");
  CURL* h = handle.get();
  char error_text[CURL_ERROR_SIZE] = "";
  set_address(lib, h, request, error_text);
  set_trust(lib, h);
  set_limits(lib, h, request);
  set_proxy(lib, h, request);
  const auto headers = set_headers(lib, h, request);
  set_method_and_body(lib, h, request);
  Response response;
  Sink sink{&request, &response.body, h};
  set_callbacks(lib, h, request, sink);

  check_transfer(lib, h, lib.easy_perform(h), sink, error_text);
  lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace service
