#include "service/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/build_settings.h"

namespace service {

namespace {

std::once_flag curl_ready;

// curl_global_init is not thread-safe: the first request runs it, once.
void init_curl() {
  std::call_once(curl_ready, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("cannot initialise libcurl");
  });
}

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
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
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
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void check(CURLcode code) {
  if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}

}  // namespace

Response perform(const Request& request) {
  init_curl();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("cannot create a libcurl handle");
  CURL* h = curl.get();
  Response response;
  Sink sink{&request, &response.body, h};
  char error_text[CURL_ERROR_SIZE] = "";

  check(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text));
  // Workers run this; signals would disturb the rest of the program.
  check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.protocols.c_str()));
  check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_protocols.c_str()));
  check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  check(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L));
  check(curl_easy_setopt(h, CURLOPT_USERAGENT, "verarovuv"));
  check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (base::CA_BUNDLE[0] != '\0') {
    // A configured bundle is the whole trust store.
    check(curl_easy_setopt(h, CURLOPT_CAINFO, base::CA_BUNDLE));
    check(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  }
  check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s));
  // A read time-out: less than min_bytes_per_s over that many seconds ends the request.
  check(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.min_bytes_per_s));
  check(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.read_timeout_s));
  // A server that drips its answer passes the read time-out; this bounds the whole request.
  check(curl_easy_setopt(h, CURLOPT_TIMEOUT, request.total_timeout_s));
  if (request.max_body_bytes != 0) {
    // An announced length over the cap fails before any of the body is read.
    check(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                           static_cast<curl_off_t>(request.max_body_bytes)));
  }

  switch (request.proxy) {
    case ProxyMode::direct:
      // An empty proxy disables the environment's proxy variables as well.
      check(curl_easy_setopt(h, CURLOPT_PROXY, ""));
      break;
    case ProxyMode::explicit_url:
      check(curl_easy_setopt(h, CURLOPT_PROXY, request.proxy_url.c_str()));
      // Otherwise the environment's no_proxy could still route around the proxy.
      check(curl_easy_setopt(h, CURLOPT_NOPROXY, ""));
      break;
    case ProxyMode::environment:
      break;  // libcurl reads http_proxy, https_proxy, all_proxy and no_proxy itself
  }

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (!list) throw std::runtime_error("out of memory");
    headers.release();
    headers.reset(list);
  };
  if (!request.content_type.empty()) add_header("Content-Type: " + request.content_type);
  add_header("Expect:");
  check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));

  if (request.method == "POST" || !request.body.empty()) {
    check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body.size())));
    check(curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body.c_str()));
    if (request.method != "POST")
      check(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  } else if (request.method != "GET") {
    check(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }

  check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink));
  if (request.on_progress) {
    check(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer));
    check(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request));
    check(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_WRITE_ERROR && sink.stopped_at_status) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }
  if (sink.over_cap || rc == CURLE_FILESIZE_EXCEEDED)
    throw std::runtime_error("the answer is longer than " + std::to_string(request.max_body_bytes) +
                             " bytes");
  if (rc != CURLE_OK) throw std::runtime_error(error_text[0] ? error_text : curl_easy_strerror(rc));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace service
