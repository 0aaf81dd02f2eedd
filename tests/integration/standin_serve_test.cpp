// The stand-in core serving its two listeners: SOCKS5 and HTTP proxying to loopback
// servers, routing by the configuration's rules, surviving hostile clients, many
// connections at once, and ending cleanly on SIGTERM and SIGINT. The program and its
// tests rely on all of this wherever they need a working core.
#include <signal.h>

#include <algorithm>
#include <functional>

#include "tests/integration/standin_support.h"

namespace {

using namespace standin_test;

// A stand-in on the program's document, and an echo server to reach through it.
class StandinServe : public ::testing::Test {
 protected:
  void SetUp() override {
    standin.start(real_document().dump(4));
    ASSERT_TRUE(standin.wait_listening()) << standin.error_output();
  }
  // Members are destroyed in reverse order, so the echo server goes first. Its destructor joins
  // its workers, which finish once their connections close or the 15-second read time-out passes.
  // The test body's descriptors are closed by then.
  Standin standin;
  TestServer echo_server{echo};
};

// ---- data flows both ways through each kind of request ----------------------------------

struct SocksTarget {
  std::string name;
  std::string host;
  int family;  // of the echo server to reach
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failure would
// show the struct as raw bytes.
void PrintTo(const SocksTarget& t, std::ostream* os) { *os << t.name; }

class SocksConnect : public StandinServe, public ::testing::WithParamInterface<SocksTarget> {};

TEST_P(SocksConnect, RelaysBothWaysUntilHalfClose) {
  const SocksTarget& t = GetParam();
  // This must come before the IPv6 server is made, because the TestServer constructor throws when
  // it cannot bind.
  if (t.family == AF_INET6 && !ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  // Declared ahead of the client descriptor, so it is destroyed after it: the client's side is
  // already closed when the server joins its workers.
  std::unique_ptr<TestServer> v6;
  int port = echo_server.port;
  if (t.family == AF_INET6) {
    v6 = std::make_unique<TestServer>(echo, AF_INET6);
    port = v6->port;
  }
  Fd c(connect_local(SOCKS_PORT));
  const std::string reply = socks_connect(c.fd, t.host, port);
  // Ten bytes is the shortest full reply: 4 of header, 4 of IPv4 address and 2 of port. The
  // helper's own error texts, such as "no method accepted", are longer than that, so it is the
  // check of the first byte that catches them.
  ASSERT_GE(reply.size(), 10u);
  EXPECT_EQ(reply[0], 0x05);
  EXPECT_EQ(reply[1], 0x00) << "reply code";
  // Larger than one relay buffer, and the end of stream passes on: the echo closes after it.
  std::string data;
  // The running number makes a lost, repeated or reordered block show up in the comparison.
  for (int i = 0; data.size() < 200000; ++i)
    data += "block " + std::to_string(i) + " via " + t.name + "\n";
  // The helper accepts up to 4096 bytes more than were sent, so surplus bytes would also break the
  // equality.
  EXPECT_EQ(round_trip(c.fd, data), data);
}

INSTANTIATE_TEST_SUITE_P(Addresses, SocksConnect,
                         ::testing::Values(SocksTarget{"ipv4", "127.0.0.1", AF_INET},
                                           SocksTarget{"domain", "localhost", AF_INET},
                                           SocksTarget{"ipv6", "::1", AF_INET6}),
                         [](const auto& info) { return info.param.name; });

TEST_F(StandinServe, HttpConnectRelaysBothWaysIncludingBytesSentWithTheRequest) {
  Fd c(connect_local(HTTP_PORT));
  // The first tunnel bytes travel in the same packet as the request head.
  const std::string head =
      http_connect(c.fd, "127.0.0.1:" + std::to_string(echo_server.port), "early|");
  // Searching backwards from position 0 can match only at the very start, so this is a "starts
  // with" test. The same idiom is used for the other status lines.
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  // The echo of "early|" is still unread here, because the head is read one byte at a time and
  // reading stops at the blank line. It therefore comes back in front of the later bytes.
  EXPECT_EQ(round_trip(c.fd, "and the rest"), "early|and the rest");
}

// An origin that records each request it gets and answers with what it saw of the body.
struct Origin {
  // Guards the request list, which the server's worker threads fill and the test thread reads.
  std::mutex mutex;
  std::vector<std::string> requests;
  // Must stay the last member. It is built after the list and the mutex its handler uses, and
  // destroyed before them, joining the workers while both still exist. The handler captures this,
  // so the object must stay where it was built.
  std::unique_ptr<TestServer> server = std::make_unique<TestServer>([this](int fd) { serve(fd); });

  // Runs on a worker thread of the server, which closes the descriptor after the return; that
  // close ends the response for the reader.
  void serve(int fd) {
    std::string req;
    // Reading single bytes stops exactly behind the blank line, so the body is left whole for the
    // read by length below. The size cap ends the loop for a head that never finishes.
    while (req.size() < 65536 && req.find("\r\n\r\n") == std::string::npos) {
      const std::string more = recv_exact(fd, 1);
      // The peer closed or went silent before the head was complete; nothing is recorded and no
      // answer is sent.
      if (more.empty()) return;
      req += more;
    }
    std::size_t length = 0;
    const auto cl = req.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and the number parse stops at the carriage return,
    // so "Content-Length: 11" gives 11. The match is case-sensitive. Without the header the length
    // stays 0 and no body is read.
    if (cl != std::string::npos) length = std::stoul(req.substr(cl + 16));
    const std::string body = recv_exact(fd, length);
    {
      // The request is recorded before the answer goes out, so a client that has the answer can
      // rely on finding the record.
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(req + body);
    }
    const std::string answer = "origin got [" + body + "]";
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
                     "\r\nConnection: close\r\n\r\n" + answer);
  }
};

struct PlainRequest {
  std::string name;
  // The origin's port is chosen by the kernel at run time, so the table can hold only a
  // placeholder.
  std::string request_line;  // with PORT for the origin's port
  // Each header line carries its own line ending, because more headers are appended directly
  // behind; empty means no headers of the case's own.
  std::string headers;
  std::string body;
  std::string origin_line;  // what the origin must see first
  std::string origin_host;  // the Host header the origin must see
};

std::string with_port(std::string s, int port) {
  for (auto at = s.find("PORT"); at != std::string::npos; at = s.find("PORT"))
    s.replace(at, 4, std::to_string(port));
  return s;
}

void PrintTo(const PlainRequest& r, std::ostream* os) { *os << r.name; }

class HttpPlainRequest : public StandinServe, public ::testing::WithParamInterface<PlainRequest> {};

TEST_P(HttpPlainRequest, ForwardsInOriginFormWithoutProxyHeaders) {
  const PlainRequest& r = GetParam();
  Origin origin;
  const int port = origin.server->port;
  Fd c(connect_local(HTTP_PORT));
  // The two keep-alive headers are added to each case, even the one without headers, so their
  // removal is checked every time. The body skips the port substitution, which would change its
  // length and break the Content-Length of 11 that matches "hello=world".
  ASSERT_TRUE(send_all(c.fd, with_port(r.request_line, port) + "\r\n" + with_port(r.headers, port) +
                                 "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\n\r\n" +
                                 r.body));
  const std::string answer = recv_until_eof(c.fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("origin got [" + r.body + "]"), std::string::npos) << answer;

  std::lock_guard<std::mutex> lock(origin.mutex);
  // Fatal, since the next line indexes the first element.
  ASSERT_EQ(origin.requests.size(), 1u);
  const std::string& seen = origin.requests[0];
  EXPECT_EQ(seen.substr(0, seen.find("\r\n")), r.origin_line);
  EXPECT_NE(seen.find("\r\nHost: " + with_port(r.origin_host, port) + "\r\n"), std::string::npos)
      << seen;
  // The leading line break matters: without it "Proxy-Connection: close" would satisfy the search.
  EXPECT_NE(seen.find("\r\nConnection: close\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Proxy-Connection"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("keep-alive"), std::string::npos) << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HttpPlainRequest,
    ::testing::Values(
        PlainRequest{"path_and_query", "GET http://127.0.0.1:PORT/a/b?x=1&y=2 HTTP/1.1",
                     "Host: 127.0.0.1:PORT\r\nUser-Agent: t\r\n", "", "GET /a/b?x=1&y=2 HTTP/1.1",
                     "127.0.0.1:PORT"},
        PlainRequest{"no_path_no_host_header", "GET http://127.0.0.1:PORT HTTP/1.0", "", "",
                     "GET / HTTP/1.0", "127.0.0.1:PORT"},
        PlainRequest{"query_without_path", "GET http://localhost:PORT?q=1 HTTP/1.1",
                     "Host: localhost:PORT\r\n", "", "GET /?q=1 HTTP/1.1", "localhost:PORT"},
        PlainRequest{"post_with_body_by_domain", "POST http://LocalHost:PORT/submit HTTP/1.1",
                     "Host: localhost:PORT\r\nContent-Length: 11\r\n", "hello=world",
                     "POST /submit HTTP/1.1", "localhost:PORT"}),
    [](const auto& info) { return info.param.name; });

// ---- failures are answered, not hidden ----------------------------------------------------

TEST_F(StandinServe, SocksFailuresGetTheirReplyCodes) {
  // Holds a port that is bound but not listening. It must stay open through the test, or another
  // process could take the port and accept the connection.
  Fd closed;
  const int refused_port = bind_loopback(closed, false);
  ASSERT_GT(refused_port, 0);

  struct Case {
    const char* name;
    unsigned char command;
    int port;
    // The expected second byte of the reply: in SOCKS5, 0x05 is connection refused and 0x07 is
    // command not supported.
    char code;
  };
  const Case cases[] = {{"refused", 0x01, refused_port, 0x05},
                        {"bind_command", 0x02, echo_server.port, 0x07},
                        {"udp_associate", 0x03, echo_server.port, 0x07}};
  for (const auto& k : cases) {
    Fd c(connect_local(SOCKS_PORT));
    const std::string reply = socks_connect(c.fd, "127.0.0.1", k.port, k.command);
    ASSERT_GE(reply.size(), 2u) << k.name;
    EXPECT_EQ(reply[1], k.code) << k.name;
  }
  // An address type that does not exist.
  Fd c(connect_local(SOCKS_PORT));
  // Written by hand because the helper sends only address types 1, 3 and 4. The explicit lengths
  // are needed: built from a plain literal, the string would end at the first zero byte.
  ASSERT_TRUE(send_all(c.fd, std::string("\x05\x01\x00", 3)));
  ASSERT_EQ(recv_exact(c.fd, 2), std::string("\x05\x00", 2));
  ASSERT_TRUE(send_all(c.fd, std::string("\x05\x01\x00\x07", 4)));
  const std::string reply = recv_until_eof(c.fd, 64);
  ASSERT_GE(reply.size(), 2u);
  EXPECT_EQ(reply[1], 0x08);
  // The BIND and UDP ASSOCIATE cases name the echo server's port, so a count of zero shows that
  // neither led to a connection.
  EXPECT_EQ(echo_server.accepted.load(), 0);
}

TEST_F(StandinServe, HttpConnectToARefusingPortIsABadGateway) {
  Fd closed;
  const int refused_port = bind_loopback(closed, false);
  ASSERT_GT(refused_port, 0);
  Fd c(connect_local(HTTP_PORT));
  EXPECT_EQ(
      http_connect(c.fd, "127.0.0.1:" + std::to_string(refused_port)).rfind("HTTP/1.1 502", 0), 0u);
}

// ---- routing ------------------------------------------------------------------------------

// How a destination fares: blocked means closed without any answer and no connection made.
struct Verdict {
  std::string host;
  bool blocked;
};

struct RoutingCase {
  std::string name;
  std::function<void(ordered_json&)> change;
  std::vector<std::pair<std::string, std::string>> files;  // rule data beside the document
  std::vector<Verdict> verdicts;
};

// Builds a rule in the same shape as those in the document; the key is the condition, such as
// "domain" or "ip", and the values become a JSON array.
ordered_json rule(const char* key, std::vector<std::string> values, const char* tag) {
  ordered_json r;
  r["type"] = "field";
  r[key] = values;
  r["outboundTag"] = tag;
  return r;
}

// Puts the rule ahead of the document's own, since the first match decides. Of several prepended
// rules the last one added is tried first.
void prepend(ordered_json& d, ordered_json r) {
  auto& rules = d["routing"]["rules"];
  rules.insert(rules.begin(), r);
}

// Covers both families, because localhost may resolve to either.
const std::vector<std::string> LOOPBACK = {"127.0.0.0/8", "::1/128"};

void PrintTo(const RoutingCase& r, std::ostream* os) { *os << r.name; }

class Routing : public ::testing::TestWithParam<RoutingCase> {};

TEST_P(Routing, BlocksExactlyWhatTheRulesSay) {
  const RoutingCase& r = GetParam();
  TestServer server(echo);
  Standin s;
  for (const auto& [name, content] : r.files) test_support::write_file(s.dir / name, content);
  ordered_json doc = real_document();
  if (r.change) r.change(doc);
  s.start(doc.dump(4));
  ASSERT_TRUE(s.wait_listening()) << s.error_output();

  for (const auto& v : r.verdicts) {
    SCOPED_TRACE(v.host);
    // The counter runs on across the verdicts, so each one is judged by the difference.
    const int before = server.accepted.load();
    {
      Fd c(connect_local(SOCKS_PORT));
      const std::string reply = socks_connect(c.fd, v.host, server.port);
      if (v.blocked) {
        // The helper returns text when the greeting fails, so an empty result means the method was
        // accepted and the request itself went unanswered.
        EXPECT_EQ(reply, "") << "SOCKS answered a blocked destination";
      } else {
        ASSERT_GE(reply.size(), 2u);
        EXPECT_EQ(reply[1], 0x00);
        EXPECT_EQ(round_trip(c.fd, "socks " + v.host), "socks " + v.host);
      }
    }
    {
      Fd c(connect_local(HTTP_PORT));
      const std::string head = http_connect(c.fd, v.host + ":" + std::to_string(server.port));
      if (v.blocked) {
        EXPECT_EQ(head, "") << "HTTP answered a blocked destination";
      } else {
        EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
        EXPECT_EQ(round_trip(c.fd, "http " + v.host), "http " + v.host);
      }
    }
    // An allowed host is reached twice, once through each listener. Both round trips have finished
    // by now, so the count is settled.
    EXPECT_EQ(server.accepted.load() - before, v.blocked ? 0 : 2);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rules, Routing,
    ::testing::Values(
        // The program's own document: ad domains are blocked by name, without a lookup.
        RoutingCase{"ads_list", nullptr, {},
                    {{"ads.blocked.test", true}, {"www.ads.blocked.test", true},
                     {"localhost", false}, {"127.0.0.1", false}}},
        RoutingCase{"full_name", [](ordered_json& d) { prepend(d, rule("domain", {"full:localhost"}, "block")); }, {},
                    {{"localhost", true}, {"127.0.0.1", false}}},
        RoutingCase{"suffix_needs_a_dot", [](ordered_json& d) { prepend(d, rule("domain", {"domain:host"}, "block")); }, {},
                    {{"localhost", false}}},
        RoutingCase{"suffix_matches_itself", [](ordered_json& d) { prepend(d, rule("domain", {"domain:localhost"}, "block")); }, {},
                    {{"localhost", true}}},
        RoutingCase{"plain_text_is_a_substring", [](ordered_json& d) { prepend(d, rule("domain", {"calho"}, "block")); }, {},
                    {{"localhost", true}}},
        RoutingCase{"regexp", [](ordered_json& d) { prepend(d, rule("domain", {"regexp:^local"}, "block")); }, {},
                    {{"localhost", true}}},
        // A domain nothing matched by name is tried again by its addresses.
        RoutingCase{"ip_rule_after_resolving", [](ordered_json& d) { prepend(d, rule("ip", LOOPBACK, "block")); }, {},
                    {{"localhost", true}, {"127.0.0.1", true}}},
        RoutingCase{"ip_rule_without_resolving",
                    [](ordered_json& d) {
                      prepend(d, rule("ip", LOOPBACK, "block"));
                      d["routing"]["domainStrategy"] = "AsIs";
                    },
                    {}, {{"localhost", false}, {"127.0.0.1", true}}},
        RoutingCase{"ip_rule_elsewhere", [](ordered_json& d) { prepend(d, rule("ip", {"10.0.0.0/8", "fc00::/7"}, "block")); }, {},
                    {{"localhost", false}, {"127.0.0.1", false}}},
        // Nothing looks into the traffic, so a protocol condition never holds.
        RoutingCase{"protocol_never_matches", [](ordered_json& d) { prepend(d, rule("protocol", {"bittorrent", "http"}, "block")); }, {},
                    {{"localhost", false}, {"127.0.0.1", false}}},
        // The first rule that matches decides, even when a later one would block.
        RoutingCase{"first_match_wins",
                    [](ordered_json& d) {
                      prepend(d, rule("ip", LOOPBACK, "block"));
                      prepend(d, rule("domain", {"full:localhost"}, "direct"));
                    },
                    {}, {{"localhost", false}, {"127.0.0.1", true}}},
        // No rule matched: the first outbound.
        RoutingCase{"unmatched_goes_to_first_outbound",
                    [](ordered_json& d) {
                      auto& out = d["outbounds"];
                      // The outbounds are proxy, direct, block; rotating by two gives block,
                      // proxy, direct, so whatever no rule matches is now blocked.
                      std::rotate(out.begin(), out.begin() + 2, out.end());
                      d["routing"]["rules"] = ordered_json::array({rule("domain", {"full:localhost"}, "direct")});
                    },
                    {}, {{"localhost", false}, {"127.0.0.1", true}}},
        // Rule data beside the document is the one that counts.
        RoutingCase{"rule_data_beside_document", nullptr,
                    {{"geosite.dat", "category-ads-all: full:localhost\ngeolocation-!cn: domain:com\n"}},
                    {{"localhost", true}, {"127.0.0.1", false}}}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// ---- hostile or broken clients ------------------------------------------------------------

struct BadInput {
  std::string name;
  int port;
  std::string bytes;           // sent, then the client half-closes
  std::string reply;           // what the stand-in must answer (a prefix)
  bool close_at_once = false;  // close without sending or waiting
};

// The s suffix on the literals below keeps their zero bytes; converted from a plain literal, a
// string would be cut at the first one.
std::vector<BadInput> bad_inputs() {
  std::string binary;
  // 131 is odd, so each run of 256 bytes holds every value once, starting 7, 138, 13. The first
  // byte is not the SOCKS version 5, and neighbours differ by 131, so a carriage return is never
  // followed by a line feed and no HTTP head is ever completed.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131 + 7) & 0xff);
  // A complete head that is too large, in contrast to the endless header below, which has no line
  // end at all.
  const std::string oversized =
      "GET http://127.0.0.1:9/ HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n";
  using namespace std::string_literals;
  // clang-format off
  return {
      {"socks_garbage", SOCKS_PORT, binary, ""},
      {"socks_http_request", SOCKS_PORT, "GET / HTTP/1.1\r\n\r\n", ""},
      {"socks_truncated_greeting", SOCKS_PORT, "\x05"s, ""},
      {"socks_greeting_promises_more_methods", SOCKS_PORT, "\x05\xc8\x00\x01"s, ""},
      {"socks_version_4", SOCKS_PORT, "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s, ""},
      {"socks_no_acceptable_method", SOCKS_PORT, "\x05\x01\x02"s, "\x05\xff"s},
      {"socks_request_wrong_version", SOCKS_PORT, "\x05\x01\x00\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s, "\x05\x00"s},
      {"socks_empty_domain", SOCKS_PORT, "\x05\x01\x00\x05\x01\x00\x03\x00\x00\x50"s, "\x05\x00"s},
      {"socks_truncated_domain", SOCKS_PORT, "\x05\x01\x00\x05\x01\x00\x03\xc8local"s, "\x05\x00"s},
      {"socks_immediate_close", SOCKS_PORT, "", "", true},
      {"http_garbage", HTTP_PORT, binary, ""},
      {"http_garbage_head", HTTP_PORT, "\x01\x02\x03\r\n\r\n"s, "HTTP/1.1 400"},
      {"http_oversized_header", HTTP_PORT, oversized, "HTTP/1.1 431"},
      {"http_endless_header", HTTP_PORT, std::string(40000, 'x'), "HTTP/1.1 431"},
      {"http_relative_target", HTTP_PORT, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"http_https_target", HTTP_PORT, "GET https://127.0.0.1/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"http_connect_without_port", HTTP_PORT, "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"http_connect_port_too_large", HTTP_PORT, "CONNECT 127.0.0.1:99999 HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"http_header_without_colon", HTTP_PORT, "GET http://127.0.0.1:9/ HTTP/1.1\r\nnonsense\r\n\r\n", "HTTP/1.1 400"},
      {"http_truncated_head", HTTP_PORT, "GET http://127.0.0.1/ HT", ""},
      {"http_socks_greeting", HTTP_PORT, "\x05\x01\x00"s, ""},
      {"http_immediate_close", HTTP_PORT, "", "", true},
  };
  // clang-format on
}

void PrintTo(const BadInput& b, std::ostream* os) { *os << b.name; }

// One stand-in takes the whole table, so the abuse adds up.
class HostileClient : public ::testing::TestWithParam<BadInput> {
 protected:
  static void SetUpTestSuite() {
    standin = new Standin;
    standin->start(real_document().dump(4));
  }
  static void TearDownTestSuite() {
    delete standin;
    standin = nullptr;
  }
  static Standin* standin;
};
Standin* HostileClient::standin = nullptr;

TEST_P(HostileClient, IsTurnedAwayAndGoodClientsStillServed) {
  const BadInput& b = GetParam();
  ASSERT_TRUE(standin->wait_listening()) << standin->error_output();
  {
    // The inner scope closes this connection before the good clients are tried. For an immediate
    // close that destructor is the only thing that happens after connecting.
    Fd c(connect_local(b.port));
    ASSERT_GE(c.fd, 0);
    if (!b.close_at_once) {
      send_all(c.fd, b.bytes);  // may fail when the stand-in has already hung up: fine
      ::shutdown(c.fd, SHUT_WR);
      const std::string answer = recv_until_eof(c.fd, 4096);
      if (b.reply.empty())
        EXPECT_EQ(answer, "");
      else
        EXPECT_EQ(answer.rfind(b.reply, 0), 0u) << answer;
    }
  }
  ASSERT_TRUE(standin->child->running());
  TestServer server(echo);
  Fd s(connect_local(SOCKS_PORT));
  // The first two bytes are enough: version 5 and reply code 0 for success.
  ASSERT_EQ(socks_connect(s.fd, "127.0.0.1", server.port).substr(0, 2), std::string("\x05\x00", 2));
  EXPECT_EQ(round_trip(s.fd, "still here"), "still here");
  Fd h(connect_local(HTTP_PORT));
  EXPECT_EQ(http_connect(h.fd, "127.0.0.1:" + std::to_string(server.port)).rfind("HTTP/1.1 200", 0),
            0u);
  EXPECT_EQ(round_trip(h.fd, "still here"), "still here");
}

INSTANTIATE_TEST_SUITE_P(Inputs, HostileClient, ::testing::ValuesIn(bad_inputs()),
                         [](const auto& info) { return info.param.name; });

// ---- load and shutdown --------------------------------------------------------------------

TEST_F(StandinServe, FiftyConnectionsAtOnceAllComplete) {
  constexpr int N = 50;
  // Fd can be neither copied nor moved, so the vector holds pointers in order to grow.
  std::vector<std::unique_ptr<Fd>> clients;
  // Every tunnel is set up and held open before any data moves, so all run at once.
  for (int i = 0; i < N; ++i) {
    // Even numbers use SOCKS and odd ones HTTP, giving 25 tunnels of each kind.
    const bool socks = i % 2 == 0;
    auto c = std::make_unique<Fd>(connect_local(socks ? SOCKS_PORT : HTTP_PORT));
    ASSERT_GE(c->fd, 0) << i;
    if (socks)
      ASSERT_EQ(socks_connect(c->fd, "127.0.0.1", echo_server.port).substr(0, 2),
                std::string("\x05\x00", 2))
          << i;
    else
      ASSERT_EQ(http_connect(c->fd, "127.0.0.1:" + std::to_string(echo_server.port))
                    .rfind("HTTP/1.1 200", 0),
                0u)
          << i;
    clients.push_back(std::move(c));
  }
  // A client can have its success reply before the echo server's accepting thread has counted the
  // connection, so the count is awaited rather than read once.
  ASSERT_TRUE(test_support::wait_until([&] { return echo_server.open_now.load() == N; }, 10s));
  EXPECT_EQ(echo_server.most_open.load(), N);

  // Sized in full before any thread starts, so the elements stay in place while each thread writes
  // its own result.
  std::vector<std::string> sent(N), got(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    // Each piece names its connection, as in "7:0;7:1;", so bytes that strayed into another tunnel
    // would be noticed. The text is complete before its thread starts.
    for (int k = 0; sent[i].size() < 65536; ++k)
      sent[i] += std::to_string(i) + ":" + std::to_string(k) + ";";
    // The index is captured by value because the loop goes on changing it; a reference would let a
    // thread use another connection's slot.
    threads.emplace_back([&, i] { got[i] = round_trip(clients[i]->fd, sent[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < N; ++i) EXPECT_EQ(got[i], sent[i]) << "connection " << i;
}

class StopSignal : public StandinServe, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, EndsWithStatusZeroWhileATunnelIsOpen) {
  Fd c(connect_local(SOCKS_PORT));
  ASSERT_EQ(socks_connect(c.fd, "127.0.0.1", echo_server.port).substr(0, 2),
            std::string("\x05\x00", 2));
  // The exchange proves that data flows in both directions before the signal is sent. Neither end
  // half-closes, so the tunnel is still open when it arrives.
  ASSERT_TRUE(send_all(c.fd, "ping"));
  ASSERT_EQ(recv_exact(c.fd, 4), "ping");
  ASSERT_EQ(::kill(standin.child->pid, GetParam()), 0);
  EXPECT_EQ(standin.child->wait(5s), 0);  // a liveness bound, not a speed requirement
  EXPECT_FALSE(test_support::port_open(SOCKS_PORT));
  EXPECT_FALSE(test_support::port_open(HTTP_PORT));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           // Names just the two signals listed. A third would also be called
                           // SIGINT, and GoogleTest does not accept duplicate test names in a
                           // suite.
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
