// The watchdog's two probes against real local servers: the proxied probe through the
// stand-in core's HTTP listener on 1080, and the direct probe over verified TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/watchdog.h"
#include "tests/integration/standin_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/support.h"

namespace {

using nlohmann::json;
using test_support::FakeService;
using test_support::ScopedEnv;
using test_support::unused_port;

constexpr int PROBE_PORT = 18080;   // the test build's probe address
constexpr int DIRECT_PORT = 18444;  // the test build's direct probe address

// Runs a probe on a worker, as the watchdog does, with an outer bound
// that only guards against a probe that never ends.
bool run_bounded(const std::function<bool()>& fn) {
  std::atomic<bool> done{false};
  // A plain bool is enough: the worker writes it before setting done, and it is read only after
  // join().
  bool result = false;
  std::thread t([&] {
    result = fn();
    done = true;
  });
  const bool ended =
      test_support::wait_until([&] { return done.load(); }, std::chrono::seconds(60));
  // The worker refers to locals of this function, so it must be joined before they go out of
  // scope.
  t.join();
  EXPECT_TRUE(ended) << "the probe did not end within its time-outs";
  return result;
}

// /generate_204 has no entry, yet the tests expect a 204 from it: FakeService supplies that answer
// itself. /nowhere is absent too and stands for an unknown path.
const json PROBE_ROUTES = {
    {"/ok", {{"status", 200}, {"body", "fine"}}},
    {"/moved", {{"redirect", "/ok"}}},
    {"/moved-to-204", {{"redirect", "/generate_204"}, {"redirect_status", 301}}},
    {"/error", {{"status", 500}}},
    {"/silent", {{"hang", true}}},
};

class ProxiedProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin = new standin_test::Standin;
    standin->start(standin_test::real_document().dump(4));
    // The result is only stored here; SetUp asserts it, so each test fails with the core's error
    // output instead of running without a proxy.
    listening = standin->wait_listening();
    server = new FakeService(PROBE_PORT, "", PROBE_ROUTES);
  }
  static void TearDownTestSuite() {
    delete server;
    delete standin;
  }
  void SetUp() override {
    ASSERT_TRUE(listening) << "the stand-in core did not listen: " << standin->error_output();
    // Tests count requests, so entries left by an earlier test must go.
    server->clear_log();
  }
  static standin_test::Standin* standin;
  static FakeService* server;
  static bool listening;
};
standin_test::Standin* ProxiedProbe::standin = nullptr;
FakeService* ProxiedProbe::server = nullptr;
bool ProxiedProbe::listening = false;

struct ProbeCase {
  const char* path;
  bool success;
};
// GoogleTest uses this to show the path as the parameter's value in its reports.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.path; }

class ProxiedProbeAnswers : public ProxiedProbe, public ::testing::WithParamInterface<ProbeCase> {};

// The verdict rests on the last answer after redirects: /moved ends at /ok with 200 and fails,
// while /moved-to-204 passes through a 301 to a 204 and succeeds.
TEST_P(ProxiedProbeAnswers, OnlyAFinal204Succeeds) {
  const std::string url = "http://127.0.0.1:" + std::to_string(PROBE_PORT) + GetParam().path;
  EXPECT_EQ(run_bounded([&] { return service::probe(url); }), GetParam().success);
  // This gives the failing cases their meaning: the probe returned false because of the answer,
  // not because the request got lost on the way.
  EXPECT_FALSE(server->requests().empty()) << "the probe never reached the server";
}

INSTANTIATE_TEST_SUITE_P(Table, ProxiedProbeAnswers,
                         ::testing::Values(ProbeCase{"/generate_204", true},
                                           ProbeCase{"/moved-to-204", true},
                                           ProbeCase{"/ok", false}, ProbeCase{"/moved", false},
                                           ProbeCase{"/error", false}, ProbeCase{"/nowhere", false},
                                           ProbeCase{"/silent", false}));

// With no argument the probe must reach PROBE_PORT with a single GET, which ties that constant to
// the address built into the probe.
TEST_F(ProxiedProbe, DefaultsProbeTheBuildsAddressThroughTheLocalListener) {
  EXPECT_TRUE(run_bounded([] { return service::probe(); }));
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/generate_204");
}

// Without a listener on 1080 the probe must fail even though the address itself answers
// 204, and no_proxy naming the address must not route around the proxy.
TEST(ProxiedProbeWithoutCore, FailsEvenWhenTheAddressAnswersDirectly) {
  // The test means something only while nothing listens on the core's HTTP port, so a core left
  // running elsewhere stops it here.
  ASSERT_FALSE(test_support::port_open(standin_test::HTTP_PORT));
  FakeService server(PROBE_PORT);
  // A control: the address is reachable without a proxy, so the later failure can't be blamed on
  // the server. The port in the text must equal PROBE_PORT.
  ASSERT_TRUE(
      run_bounded([] { return service::direct_probe("http://127.0.0.1:18080/generate_204"); }));
  ScopedEnv n1("no_proxy", "127.0.0.1,localhost"), n2("NO_PROXY", "127.0.0.1,localhost");
  // Drops the control's request, so that an empty log afterwards shows that the proxied probe
  // never went direct.
  server.clear_log();
  EXPECT_FALSE(run_bounded([] { return service::probe(); }));
  EXPECT_TRUE(server.requests().empty());
}

// Two TLS servers differ in their certificate: the one on DIRECT_PORT is accepted by the probe,
// the other must be refused.
class DirectProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trusted = new FakeService(
        DIRECT_PORT, "server",
        {{"/", {{"status", 200}, {"body", "hello"}}},
         {"/not-found", {{"status", 404}}},
         {"/broken", {{"status", 500}}},
         {"/moved", {{"redirect", "/broken"}}},
         {"/lost", {{"redirect", "https://127.0.0.1:" + std::to_string(unused_port()) + "/"}}}});
    untrusted_port = unused_port();
    untrusted = new FakeService(untrusted_port, "untrusted-server",
                                {{"/", {{"status", 200}, {"body", "hello"}}}});
  }
  static void TearDownTestSuite() {
    delete trusted;
    delete untrusted;
  }
  static FakeService* trusted;
  static FakeService* untrusted;
  static int untrusted_port;
};
FakeService* DirectProbe::trusted = nullptr;
FakeService* DirectProbe::untrusted = nullptr;
int DirectProbe::untrusted_port = 0;

// Unlike the proxied probe, the status doesn't matter here: 404 and 500 count as success. /lost
// fails although its first hop answers, because the redirect is followed to a port where nobody
// listens.
TEST_F(DirectProbe, AnyAnswerSucceedsAndNoAnswerFails) {
  const std::string trusted_base = "https://127.0.0.1:" + std::to_string(DIRECT_PORT);
  const struct {
    std::string url;
    bool success;
  } cases[] = {
      {trusted_base + "/", true},
      {trusted_base + "/not-found", true},
      {trusted_base + "/broken", true},
      {trusted_base + "/moved", true},
      {trusted_base + "/lost", false},
      {"https://127.0.0.1:" + std::to_string(untrusted_port) + "/", false},
      {"https://127.0.0.1:" + std::to_string(unused_port()) + "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(run_bounded([&] { return service::direct_probe(c.url); }), c.success);
  }
  EXPECT_TRUE(untrusted->requests().empty()) << "a request went over an unverified connection";
}

TEST_F(DirectProbe, DefaultAddressIsReachedWithoutTheEnvironmentsProxies) {
  const char* dead = "http://127.0.0.1:9";
  // The no_proxy variables are cleared as well; an inherited entry for this address could bypass
  // the dead proxy and let the test pass for the wrong reason.
  ScopedEnv e1("https_proxy", dead), e2("HTTPS_PROXY", dead), e3("all_proxy", dead),
      e4("ALL_PROXY", dead), e5("no_proxy", nullptr), e6("NO_PROXY", nullptr);
  trusted->clear_log();
  EXPECT_TRUE(run_bounded([] { return service::direct_probe(); }));
  ASSERT_EQ(trusted->requests().size(), 1u);
  EXPECT_EQ(trusted->requests()[0]["path"], "/");
}

}  // namespace
