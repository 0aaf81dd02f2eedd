// The HTTPS client layer against a local TLS server: which proxy each mode uses, streamed
// bodies and their abort, and that transport failures surface as exceptions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "service/http.h"
#include "tests/support/fake_service.h"
#include "tests/support/support.h"

namespace {

using service::ProxyMode;
using test_support::FakeService;
using test_support::ScopedEnv;
using test_support::unused_port;

// 300 KB of varied bytes, so that a streamed body arrives in many pieces.
std::string big_body() {
  // The content depends only on the index, so tests call this again to get the expected bytes
  // instead of keeping a copy. Its length is 300 * 1024 = 307200 bytes.
  std::string s;
  // The i / 13 term shifts the alphabet as the index grows, so the text doesn't simply repeat
  // every 26 bytes: index 0 gives 'a', but index 26 gives (182 + 2) % 26 = 2, 'c'. A lost or
  // swapped piece is therefore likely to show in a comparison.
  for (int i = 0; i < 300 * 1024; ++i) s.push_back(static_cast<char>('a' + (i * 7 + i / 13) % 26));
  return s;
}

// One TLS server serves the whole suite, and its port is chosen at run time. Tests build addresses
// through url(), which is meaningful only after SetUpTestSuite has set the port.
class Http : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files = new test_support::TempDir;
    test_support::write_file(*files / "big.bin", big_body());
    port = unused_port();
    server = new FakeService(port, "server",
                             {{"/small", {{"status", 200}, {"body", "hello"}}},
                              {"/big", {{"status", 200}, {"body_file", *files / "big.bin"}}},
                              {"/moved", {{"redirect", "/small"}}}});
  }
  static void TearDownTestSuite() {
    // The server goes first because its /big route names a file inside the temporary directory.
    delete server;
    delete files;
  }
  static std::string url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }
  static test_support::TempDir* files;
  static FakeService* server;
  static int port;
};
test_support::TempDir* Http::files = nullptr;
FakeService* Http::server = nullptr;
int Http::port = 0;

struct ProxyCase {
  const char* name;
  ProxyMode mode;
  bool dead_env_proxy;   // https_proxy/all_proxy name a port nobody listens on
  const char* no_proxy;  // nullptr: unset
  bool dead_explicit;    // the request names a dead proxy itself
  // false means that perform() must throw.
  bool reaches_server;
};

// The target server is up for every case, so the outcome tells the route: an answer means the dead
// proxy was bypassed, an exception means it was used.
TEST_F(Http, EachModeUsesOnlyItsOwnProxy) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(unused_port());
  const ProxyCase cases[] = {
      {"direct ignores a dead environment proxy", ProxyMode::direct, true, nullptr, false, true},
      {"environment follows a dead proxy", ProxyMode::environment, true, nullptr, false, false},
      {"environment honours no_proxy", ProxyMode::environment, true, "127.0.0.1", false, true},
      {"environment without proxies goes direct", ProxyMode::environment, false, nullptr, false,
       true},
      {"explicit proxy is used despite no_proxy", ProxyMode::explicit_url, false, "127.0.0.1", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both spellings of each variable get the same value, so the result doesn't hang on which one
    // the client reads.
    const char* env_proxy = c.dead_env_proxy ? dead.c_str() : nullptr;
    ScopedEnv e1("https_proxy", env_proxy), e2("HTTPS_PROXY", env_proxy),
        e3("all_proxy", env_proxy), e4("ALL_PROXY", env_proxy), e5("no_proxy", c.no_proxy),
        e6("NO_PROXY", c.no_proxy);
    service::Request request;
    request.url = url("/small");
    request.proxy = c.mode;
    // The explicit case leaves the environment's proxies unset, so its failure can come only from
    // this proxy.
    if (c.dead_explicit) request.proxy_url = dead;
    if (c.reaches_server) {
      const service::Response r = service::perform(request);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "hello");
    } else {
      EXPECT_THROW(service::perform(request), std::runtime_error);
    }
  }
}

TEST_F(Http, StreamedBodyArrivesWholeThroughTheCallback) {
  std::string streamed;
  int pieces = 0;
  service::Request request;
  request.url = url("/big");
  request.on_data = [&](const char* data, std::size_t n) {
    streamed.append(data, n);
    ++pieces;
    return true;
  };
  const service::Response r = service::perform(request);
  EXPECT_EQ(r.status, 200);
  // With on_data set, the bytes go to the callback alone and the response's body stays empty.
  EXPECT_TRUE(r.body.empty());
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(streamed, big_body());
}

TEST_F(Http, CallbackCanAbortTheTransfer) {
  std::size_t received = 0;
  int calls = 0;
  service::Request request;
  request.url = url("/big");
  request.on_data = [&](const char*, std::size_t n) {
    received += n;
    // The first call compares 1 < 2 and continues; the second compares 2 < 2 and returns false,
    // which perform() must turn into an exception.
    return ++calls < 2;  // refuse the second piece
  };
  EXPECT_THROW(service::perform(request), std::runtime_error);
  // Exactly two calls: no piece may be delivered after the refusal.
  EXPECT_EQ(calls, 2);
  EXPECT_LT(received, big_body().size());
}

TEST_F(Http, StatusHookSeesTheFinalStatusBeforeAnyBodyByte) {
  struct Case {
    const char* path;
    bool accept;
    long status;
    std::string streamed;
  };
  const std::vector<Case> cases = {
      {"/small", true, 200, "hello"},
      {"/moved", true, 200, "hello"},  // the redirect's own answer is not seen
      {"/missing", false, 404, ""},    // its error page is left unread, and no failure
      {"/small", false, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<long> seen;
    std::string streamed;
    service::Request request;
    request.url = url(c.path);
    // Returning false here skips the body but still yields a normal response, unlike a false from
    // on_data, which throws.
    request.on_status = [&](long status) {
      seen.push_back(status);
      return c.accept;
    };
    request.on_data = [&](const char* data, std::size_t n) {
      // An EXPECT is needed because the ASSERT macros return without a value, which a lambda
      // returning bool doesn't allow.
      EXPECT_EQ(seen.size(), 1u);  // the status came first
      streamed.append(data, n);
      return true;
    };
    const service::Response r = service::perform(request);
    EXPECT_EQ(r.status, c.status);
    // Comparing the whole vector checks value and count together: for /moved, a reported redirect
    // status would add a second element.
    EXPECT_EQ(seen, std::vector<long>{c.status});
    EXPECT_EQ(streamed, c.streamed);
  }
}

TEST_F(Http, TransportFailuresThrowWithAReason) {
  const std::vector<std::string> urls = {
      "https://127.0.0.1:" + std::to_string(unused_port()) + "/",  // refused
      "http://127.0.0.1:" + std::to_string(port) + "/small",       // plain HTTP to a TLS port
      "ftp://127.0.0.1/",                                          // a scheme we never speak
  };
  for (const auto& u : urls) {
    SCOPED_TRACE(u);
    service::Request request;
    request.url = u;
    // Short limits keep a server that doesn't answer sensibly, such as a TLS port sent plain HTTP,
    // from stalling the test.
    request.connect_timeout_s = 5;
    request.read_timeout_s = 5;
    try {
      service::perform(request);
      // Reached only if perform() returns; an exception of another type escapes the handler and
      // fails the test too.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()), "");
    }
  }
}

}  // namespace
