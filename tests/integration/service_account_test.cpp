// The account lookup against a local HTTPS account server: what reaches the server, which
// answers show a region and write the core configuration, that every failure stays silent,
// and that the lookup keeps to its own connection rules (verified TLS, no proxy, read
// time-out, bounded answers). The lookup runs through the connection, as the program runs it;
// the region display is checked through the installed display function, so no display is
// needed; the real label is checked end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/account_support.h"

namespace {

using namespace account_test;
using test_support::ScopedEnv;

struct Case {
  const char* name;
  json routes;
  const char* label;  // nullptr: the label keeps its text
  bool writes;        // the configuration is written and the pending connect runs
  bool config_error;  // the writer reports "Config Error: " (else nothing is printed)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case> CASES = {
    {"ZoneAndLink", answer({{"zone", "ap-northeast-1"}, {"v2rayurl", LINK}, {"extra", 1}}),
     "Current region: Japan (Tokyo)", true, false},
    {"RegionCodeOutsideTheTable", answer({{"zone", "mars-north-1"}, {"v2rayurl", LINK}}),
     "Current region: mars-north-1", true, false},
    {"RegionWithEmptyMessage", answer({{"zone", "ca-central-1"}, {"v2rayurl", LINK}}),
     "Current region: ca-central-1", true, false},
    {"RegionWithoutMessage", answer({{"zone", "eu-west-3"}, {"v2rayurl", LINK}}),
     "Current region: eu-west-3", true, false},
    {"NoZone", answer({{"v2rayurl", LINK}}), nullptr, true, false},
    {"EmptyZone", answer({{"zone", ""}, {"v2rayurl", LINK}}), nullptr, true, false},
    {"NullZone", answer({{"zone", nullptr}, {"v2rayurl", LINK}}), nullptr, true, false},
    {"NoLink", answer({{"zone", "us-west-2"}}), "Current region: US West (Oregon)", false, false},
    {"EmptyLink", answer({{"zone", "us-west-2"}, {"v2rayurl", ""}}),
     "Current region: US West (Oregon)", false, false},
    {"LinkNotText", answer({{"v2rayurl", 42}}), nullptr, false, true},
    {"Status404", answer({{"zone", "us-west-2"}, {"v2rayurl", LINK}}, 404), nullptr, false, false},
    {"Status500", answer({{"zone", "us-west-2"}, {"v2rayurl", LINK}}, 500), nullptr, false, false},
    {"Status201", answer({{"zone", "us-west-2"}, {"v2rayurl", LINK}}, 201), nullptr, false, false},
    {"BodyNotJson",
     {{"/getuserinfo", {{"status", 200}, {"body", "<html>zone v2rayurl</html>"}}}},
     nullptr,
     false,
     false},
    {"JsonArray", answer(json::array({{{"zone", "us-west-2"}, {"v2rayurl", LINK}}})), nullptr,
     false, false},
    {"JsonText", answer("vless://not-an-object@x?y=z"), nullptr, false, false},
    {"RedirectToTheRealAnswer",
     {{"/getuserinfo", {{"redirect", "/v2/getuserinfo"}}},
      {"/v2/getuserinfo",
       {{"status", 200}, {"json", {{"zone", "ap-northeast-1"}, {"v2rayurl", LINK}}}}}},
     "Current region: Japan (Tokyo)",
     true,
     false},
    {"RedirectToAnError",
     {{"/getuserinfo", {{"redirect", "/gone"}}},
      {"/gone", {{"status", 410}, {"json", {{"zone", "us-west-2"}, {"v2rayurl", LINK}}}}}},
     nullptr,
     false,
     false},
};

class AccountAnswers : public AccountLookup, public ::testing::WithParamInterface<Case> {};

TEST_P(AccountAnswers, ShowRegionAndWriteConfigurationOnlyWhenDue) {
  const Case& c = GetParam();
  server->set_routes(c.routes);
  const Outcome o = lookup(CODE);
  ASSERT_TRUE(o.finished);

  EXPECT_EQ(shown_label(), c.label ? c.label : INITIAL_LABEL);
  EXPECT_EQ(test_support::file_exists(base::CONFIG_FILE), c.writes);
  if (c.writes) {
    EXPECT_NE(test_support::read_file(base::CONFIG_FILE).find(LINK_USER_ID), std::string::npos);
  }
  // The pending autostart connect runs exactly when a configuration was written.
  EXPECT_EQ(connects.load(), c.writes ? 1 : 0);
  EXPECT_EQ(connection::pending_autostart.load(), !c.writes);

  if (c.config_error) {
    EXPECT_EQ(o.out.rfind("Config Error: ", 0), 0u) << o.out;
  } else {
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(o.err, "");
  // The access code is a credential: it never reaches the console.
  EXPECT_EQ(o.out.find(CODE), std::string::npos);

  // Whatever the answer, exactly one lookup went out (plus the redirect's second request).
  const auto requests = server->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front()["path"], "/getuserinfo");
  EXPECT_LE(requests.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Table, AccountAnswers, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountLookup, PostsExactlyTheCodeAsJson) {
  server->set_routes(answer({{"zone", "ap-northeast-1"}}));
  ASSERT_TRUE(lookup(CODE).finished);
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/getuserinfo");
  const std::string content_type = r["headers"].value("Content-Type", "");
  EXPECT_EQ(content_type.rfind("application/json", 0), 0u) << content_type;
  EXPECT_EQ(json::parse(r["body"].get<std::string>()), json({{"code", CODE}}));
}

TEST_F(AccountLookup, IgnoresTheEnvironmentsProxies) {
  // A dead proxy: anything that used it would fail to connect.
  const char* dead = "http://127.0.0.1:9";
  ScopedEnv e1("https_proxy", dead), e2("HTTPS_PROXY", dead), e3("all_proxy", dead),
      e4("ALL_PROXY", dead), e5("http_proxy", dead), e6("no_proxy", nullptr),
      e7("NO_PROXY", nullptr);
  server->set_routes(answer({{"zone", "ap-northeast-1"}, {"v2rayurl", LINK}}));
  ASSERT_TRUE(lookup(CODE).finished);
  EXPECT_TRUE(test_support::file_exists(base::CONFIG_FILE));
  EXPECT_EQ(shown_label(), "Current region: Japan (Tokyo)");
}

TEST_F(AccountLookup, ServerThatNeverAnswersEndsTheLookupSilently) {
  server->set_routes({{"/getuserinfo", {{"hang", true}}}});
  // The read time-out is 10 s; the outer bound only guards against a lookup that never ends.
  const Outcome o = lookup(CODE, std::chrono::seconds(90));
  EXPECT_TRUE(o.finished);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(test_support::file_exists(base::CONFIG_FILE));
  EXPECT_EQ(shown_label(), INITIAL_LABEL);
  EXPECT_TRUE(connection::pending_autostart.load());
}

TEST_F(AccountServerRejected, UntrustedCertificateIsRefused) {
  FakeService untrusted(ACCOUNT_PORT, "untrusted-server",
                        answer({{"zone", "ap-northeast-1"}, {"v2rayurl", LINK}}));
  expect_nothing_changed(lookup(CODE));
  // The handshake failed, so no request was ever read by the server.
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(AccountServerRejected, PlainHttpServerIsNoAnswer) {
  FakeService plain(ACCOUNT_PORT, "", answer({{"zone", "ap-northeast-1"}, {"v2rayurl", LINK}}));
  expect_nothing_changed(lookup(CODE));
}

// A hostile or slow account server: redirects away from HTTPS, bodies past the cap, an answer
// dripped out for minutes, and regions made to break the window. Nothing of the stranger's
// answers is taken, the process stays small and the lookup always ends.
constexpr int PLAIN_PORT = 18081;  // a plain-HTTP listener that a redirect points at
constexpr std::size_t HUGE_BODY = 256u << 20;

// The bound on the process's peak resident size while a huge answer is cut off, in KiB. Under
// AddressSanitizer every freed buffer waits in its quarantine (256 MiB) before reuse, so the
// peak there counts what was received, not what was held.
#if defined(__SANITIZE_ADDRESS__)
constexpr long PEAK_RSS_BOUND_KIB = 300 * 1024;
#else
constexpr long PEAK_RSS_BOUND_KIB = 100 * 1024;
#endif

// The process's peak resident size, in KiB.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct HostileCase {
  const char* name;
  json routes;
  bool writes;        // the answer is taken: configuration written, connect run
  std::string label;  // what the region display was given; empty: nothing shown
  bool huge;          // the body is far past the cap: stopped early, memory stays small
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const std::string PLAIN_ADDRESS = "http://127.0.0.1:" + std::to_string(PLAIN_PORT);
const std::string OVERRIDES =
    "us\xE2\x80\xAEgro.live\x07\xE2\x81\xA6x\xE2\x80\x8F\n\xC2\x85y\xE2\x81\xA9";

const std::vector<HostileCase> HOSTILE_CASES = {
    {"Redirect307ToPlainHttp",
     {{"/getuserinfo", {{"redirect", PLAIN_ADDRESS + "/getuserinfo"}, {"redirect_status", 307}}}},
     false,
     "",
     false},
    {"Redirect302ToPlainHttp",
     {{"/getuserinfo", {{"redirect", PLAIN_ADDRESS + "/getuserinfo"}, {"redirect_status", 302}}}},
     false,
     "",
     false},
    {"Redirect308ToPlainHttp",
     {{"/getuserinfo", {{"redirect", PLAIN_ADDRESS + "/getuserinfo"}, {"redirect_status", 308}}}},
     false,
     "",
     false},
    {"HugeBodyWithLength", {{"/getuserinfo", {{"big_body", HUGE_BODY}}}}, false, "", true},
    {"HugeBodyWithoutLength",
     {{"/getuserinfo", {{"big_body", HUGE_BODY}, {"announce_length", false}}}},
     false,
     "",
     true},
    // Without a total limit this answer would take 250 s.
    {"Drip",
     {{"/getuserinfo", {{"drip", {{"bytes", 1000}, {"chunk", 4}, {"interval", 1}}}}}},
     false,
     "",
     false},
    {"MegabyteZone", answer({{"zone", std::string(1000000, 'x')}, {"v2rayurl", LINK}}), true,
     "Current region: " + std::string(64, 'x') + "\xE2\x80\xA6", false},
    {"ZoneWithControlAndOverrideCharacters", answer({{"zone", OVERRIDES}, {"v2rayurl", LINK}}),
     true, "Current region: usgro.livexy", false},
};

class HostileAnswers : public AccountLookup, public ::testing::WithParamInterface<HostileCase> {
 protected:
  static void SetUpTestSuite() {
    AccountLookup::SetUpTestSuite();
    // It would take the answer if asked: a zone and a link that the lookup must not use.
    plain =
        new FakeService(PLAIN_PORT, "", answer({{"zone", "ap-northeast-1"}, {"v2rayurl", LINK}}));
  }
  static void TearDownTestSuite() {
    delete plain;
    plain = nullptr;
    AccountLookup::TearDownTestSuite();
  }
  void SetUp() override {
    AccountLookup::SetUp();
    show_label("");
    plain->clear_log();
  }
  static FakeService* plain;
};
FakeService* HostileAnswers::plain = nullptr;

TEST_P(HostileAnswers, NothingOfAStrangerIsTakenAndTheLookupStaysBounded) {
  const HostileCase& c = GetParam();
  server->set_routes(c.routes);
  // Twice the lookup's total limit: a lookup without one would still run.
  const Outcome o = lookup(CODE, std::chrono::seconds(120));
  ASSERT_TRUE(o.finished) << "the lookup did not end";
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");

  EXPECT_EQ(test_support::file_exists(base::CONFIG_FILE), c.writes);
  EXPECT_EQ(connects.load(), c.writes ? 1 : 0);
  EXPECT_EQ(connection::pending_autostart.load(), !c.writes);
  EXPECT_EQ(shown_label(), c.label);

  // The code never travels in the clear: the plain listener heard nothing.
  EXPECT_TRUE(plain->requests().empty());

  if (c.huge) {
    // The transfer was cut: the server could not write the whole body.
    std::optional<json> end;
    test_support::wait_until(
        [&] {
          for (const auto& r : server->requests())
            if (r.value("event", "") == "body_end") end = r;
          return end.has_value();
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(end.has_value()) << "the server did not finish writing";
    EXPECT_FALSE((*end)["complete"].get<bool>());
    EXPECT_LT((*end)["sent"].get<std::size_t>(), HUGE_BODY);
    // Far below the body's size: nothing close to it was ever held.
    EXPECT_LT(peak_rss_kib(), PEAK_RSS_BOUND_KIB);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileAnswers, ::testing::ValuesIn(HOSTILE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });
}  // namespace
