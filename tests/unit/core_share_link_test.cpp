// The share link -> core configuration writer: how a link is cut, how its query is
// decoded, the exact bytes of the document, and that a write never loses or tears the
// earlier file. These run against real files in a throwaway state directory; the core
// is never started here (connection state 0, no pending autostart).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "base/build_settings.h"
#include "base/constants.h"
#include "base/paths.h"
#include "core/share_link.h"
#include "tests/support/support.h"

namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A change to a value that reaches the document also changes the bytes that
// TypicalLinkGivesTheGoldenBytes compares with its data file.
const std::string TYPICAL_LINK =
    "vless://0f3c2a6e-1b2d-4c5e-8f90-a1b2c3d4e5f6@jp1.vpn.test:443?encryption=none"
    "&flow=xtls-rprx-vision&security=reality&sni=www.example.org&fp=chrome"
    "&pbk=Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5&sid=6ba85179e30d4fc2&type=tcp#Tokyo%201";

// A throwaway state directory with the path constants pointing into it.
struct StateDir : ::testing::Test {
  TempDir home;
  // set_paths moves base::CONFIG_DIR and base::CONFIG_FILE under home, and the directory is made
  // here because the writer does not make it: without it a write ends in a Config Error.
  void SetUp() override {
    base::set_paths(home.path);
    std::filesystem::create_directories(base::CONFIG_DIR);
  }
  // Runs the writer and returns what it printed.
  static std::string write(const std::string& link) {
    ::testing::internal::CaptureStdout();
    core::parse_and_write_config(link);
    return ::testing::internal::GetCapturedStdout();
  }
  static nlohmann::json written() { return nlohmann::json::parse(read_file(base::CONFIG_FILE)); }
};

// ---------------------------------------------------------------------------------------
// Query decoding.

struct DecodeCase {
  // Plain C strings end at the first NUL, which is why the %00 case has a test of its own below.
  const char* encoded;
  const char* decoded;
};

class FormDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(FormDecode, FollowsTheFormRules) {
  EXPECT_EQ(core::form_decode(GetParam().encoded), GetParam().decoded);
}

// Two rows traced: in "%%41" the first percent is not followed by two hex digits and stays, then
// "%41" gives "A". In "%E2%82%41" the bytes E2 82 begin a character that 41 cannot continue, so
// they become one U+FFFD and 41 is read anew as "A".
INSTANTIATE_TEST_SUITE_P(
    Cases, FormDecode,
    ::testing::Values(
        DecodeCase{"a+b", "a b"},                        // plus is a space
        DecodeCase{"a%2Bb", "a+b"},                      // an escaped plus stays a plus
        DecodeCase{"%65x%61mple", "example"},            // escapes of ASCII letters
        DecodeCase{"caf%C3%A9", "caf\xC3\xA9"},          // a two-byte sequence
        DecodeCase{"%c3%a9", "\xC3\xA9"},                // lowercase hex digits
        DecodeCase{"%F0%9F%98%80", "\xF0\x9F\x98\x80"},  // above U+FFFF
        DecodeCase{"100%", "100%"},                      // lone percent at the end
        DecodeCase{"%4", "%4"},                          // one digit only
        DecodeCase{"%zz1", "%zz1"},                      // not hex
        DecodeCase{"%%41", "%A"},                        // first percent kept, second decoded
        DecodeCase{"%C3", "\xEF\xBF\xBD"},               // truncated sequence
        DecodeCase{"%C3a",
                   "\xEF\xBF\xBD"
                   "a"},                                     // broken by a literal
        DecodeCase{"%C3x%A9", "\xEF\xBF\xBDx\xEF\xBF\xBD"},  // runs do not join across text
        DecodeCase{"%E2%82", "\xEF\xBF\xBD"},                // one maximal subpart, one U+FFFD
        DecodeCase{"%E2%82%41",
                   "\xEF\xBF\xBD"
                   "A"},  // the breaking byte starts afresh
        DecodeCase{"%E0%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
        DecodeCase{"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        DecodeCase{"%F4%90%80%80",
                   "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        DecodeCase{"%FF%FE", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // bytes that never start one
        DecodeCase{"%80", "\xEF\xBF\xBD"}));               // lone continuation byte

TEST(FormDecode, NulByteIsKept) { EXPECT_EQ(core::form_decode("a%00b"), std::string("a\0b", 3)); }

TEST(ParseQuery, DropsEmptyAndNamelessPiecesAndKeepsFirstValue) {
  const auto q = core::parse_query("&&a=1&a=2&b=&c&d==x&%73id=q&SID=up&e=f=g&=v&");
  // Names are decoded too, so %73id is sid, while SID stays a separate name. A piece is cut at its
  // first "=": "d==x" gives "=x" and "e=f=g" gives "f=g". "c" has no "=" and is dropped, "a=2"
  // comes second and loses, and "=v" is kept under the empty name.
  const std::map<std::string, std::string> expected = {{"a", "1"},    {"d", "=x"},  {"sid", "q"},
                                                       {"SID", "up"}, {"e", "f=g"}, {"", "v"}};
  EXPECT_EQ(q, expected);
}

TEST(ParseQuery, EmptyValueDoesNotHideALaterOne) {
  // "b=" counts as absent, so the later "b=2" is the first value that counts.
  EXPECT_EQ(core::parse_query("b=&b=2").at("b"), "2");
}

TEST(RemoveWww, OnePassFromLeftToRight) {
  const std::pair<const char*, const char*> cases[] = {
      {"www.example.org", "example.org"},
      {"a.www.b.www.c", "a.b.c"},
      {"wwwww.w.", "www."},  // an occurrence that arises from a removal stays
      {"www", "www"},
      {"WWW.x", "WWW.x"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(core::remove_www(in), out) << in;
}

// ---------------------------------------------------------------------------------------
// Cutting the link, through the written document.

struct LinkCase {
  const char* name;
  std::string link;
  std::string id;
  std::string address;
  std::string server_name;
  std::string public_key;
  std::string short_id;
};

const std::string D = base::SERVER_DOMAIN;
const std::string DEFAULT_KEY = base::DEFAULT_PUBLIC_KEY;

// StateDir is already a ::testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class LinkCut : public StateDir, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkCut, WritesTheValuesTheLinkGives) {
  const LinkCase& c = GetParam();
  // No output alone does not prove a write, since a link without the scheme is dropped silently
  // too; parsing the file below does.
  EXPECT_EQ(write(c.link), "");
  const auto doc = written();
  const auto& server = doc["outbounds"][0]["settings"]["vnext"][0];
  const auto& reality = doc["outbounds"][0]["streamSettings"]["realitySettings"];
  EXPECT_EQ(server["users"][0]["id"], c.id);
  EXPECT_EQ(server["address"], c.address);
  // The port is fixed: the link's own is not used, as the row with 8443 shows.
  EXPECT_EQ(server["port"], 443);
  EXPECT_EQ(reality["serverName"], c.server_name);
  EXPECT_EQ(reality["publicKey"], c.public_key);
  EXPECT_EQ(reality["shortId"], c.short_id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkCut,
    ::testing::Values(
        LinkCase{"OtherPortAndLongHost", "vless://u1@hk2.srv.example.net:8443?pbk=K&sid=s", "u1",
                 "hk2." + D, "hk2." + D, "K", "s"},
        LinkCase{"HostWithoutDot", "vless://u1@node7?sid=s", "u1", "node7." + D, "node7." + D,
                 DEFAULT_KEY, "s"},
        LinkCase{"EmptyPbkIsAbsent", "vless://u@h?pbk=&sid=1", "u", "h." + D, "h." + D, DEFAULT_KEY,
                 "1"},
        LinkCase{"NoSid", "vless://u@h?pbk=K", "u", "h." + D, "h." + D, "K", ""},
        LinkCase{"SidTwice", "vless://u@h?sid=first&sid=second", "u", "h." + D, "h." + D,
                 DEFAULT_KEY, "first"},
        LinkCase{"WwwInSni", "vless://u@h?sni=www.a.www.b.org", "u", "h." + D, "a.b.org",
                 DEFAULT_KEY, ""},
        LinkCase{"WwwLabelDefaultName", "vless://u@www.x.y:443?pbk=K", "u", "www." + D, D, "K", ""},
        LinkCase{"PercentSniAndPercentUserId", "vless://a%40b%2Fc@h?sni=%65x%61mple.org",
                 "a%40b%2Fc", "h." + D, "example.org", DEFAULT_KEY, ""},
        LinkCase{"EmptyUserIdAndLabel", "vless://@?sid=x", "", "." + D, "." + D, DEFAULT_KEY, "x"},
        LinkCase{"UserIdStopsAtFurtherScheme", "vless://abc://def@h?sid=1", "abc", "h." + D,
                 "h." + D, DEFAULT_KEY, "1"},
        LinkCase{"LabelStopsAtSecondAt", "vless://u@lab@x.y?sid=1", "u", "lab." + D, "lab." + D,
                 DEFAULT_KEY, "1"},
        LinkCase{"SlashAndHashDoNotEndLabel", "vless://u@a/b#c?sid=1", "u", "a/b#c." + D,
                 "a/b#c." + D, DEFAULT_KEY, "1"},
        LinkCase{"QuestionBeforeAt", "vless://id?sid=x@host", "id?sid=x", "host." + D, "host." + D,
                 DEFAULT_KEY, "x@host"},
        LinkCase{"QueryEndsAtNextQuestionAndHash", "vless://u@h?sid=a#f&pbk=P?pbk=Q", "u", "h." + D,
                 "h." + D, DEFAULT_KEY, "a"},
        LinkCase{"NamesCompareExactly", "vless://u@h?SID=x&Pbk=y&sni=Z", "u", "h." + D, "Z",
                 DEFAULT_KEY, ""},
        LinkCase{"PlusAndEscapedPlus", "vless://u@h?sid=a+b%2Bc", "u", "h." + D, "h." + D,
                 DEFAULT_KEY, "a b+c"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StateDir, TypicalLinkGivesTheGoldenBytes) {
  EXPECT_EQ(write(TYPICAL_LINK), "");
  const std::string golden =
      read_file(test_support::source_dir() + "/tests/unit/data/core_config_typical.json");
  // Bytes rather than parsed JSON are compared, so key order, indentation and the end of the file
  // count too.
  EXPECT_EQ(read_file(base::CONFIG_FILE), golden);
}

TEST_F(StateDir, TextIsEscapedToAsciiWithLowercaseHex) {
  // é, a character above U+FFFF, U+007F, a control character, a quote, a backslash, a tab.
  write("vless://u\"\\@h?sni=caf%C3%A9&sid=%F0%9F%98%80%7F%01%09x&pbk=%C3(");
  const std::string bytes = read_file(base::CONFIG_FILE);
  EXPECT_NE(bytes.find("\"serverName\": \"caf\\u00e9\""), std::string::npos) << bytes;
  // U+1F600 lies above U+FFFF and is written as two escapes: 1F600 less 10000 is F600, whose upper
  // ten bits 3D make d83d and lower ten bits 200 make de00. U+007F is ASCII, yet escaped as well.
  EXPECT_NE(bytes.find("\"shortId\": \"\\ud83d\\ude00\\u007f\\u0001\\tx\""), std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find("\"publicKey\": \"\\ufffd(\""), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"id\": \"u\\\"\\\\\""), std::string::npos) << bytes;
  // unsigned char matters: with a signed char, bytes from 0x80 up would be negative and pass.
  for (const unsigned char c : bytes) EXPECT_LT(c, 0x80);
}

// ---------------------------------------------------------------------------------------
// What is written, printed, or kept.

TEST_F(StateDir, LinksThatAreNotVlessAreDroppedSilently) {
  for (const std::string link :
       {"VLESS://u@h?sid=1", " vless://u@h?sid=1", "vmess://u@h?x=1", "", "vless:/u@h?x=1"}) {
    EXPECT_EQ(write(link), "") << link;
    EXPECT_FALSE(test_support::file_exists(base::CONFIG_FILE)) << link;
  }
}

TEST_F(StateDir, FailuresPrintOneLineAndKeepTheEarlierFile) {
  const std::string earlier = "earlier bytes\n\x01 kept as they are";
  write_file(base::CONFIG_FILE, earlier, 0600);
  // The third differs in kind: the user id is not form-decoded, so its stray byte is not turned
  // into U+FFFD and the write has to be refused before the earlier file is touched.
  const std::string cases[] = {
      "vless://u@h.example",        // no "?"
      "vless://u.h.example?sid=1",  // no "@"
      "vless://u\xC3@h?sid=1",      // a user id that is not UTF-8 text
  };
  for (const auto& link : cases) {
    const std::string out = write(link);
    EXPECT_EQ(out.rfind("Config Error: ", 0), 0u) << link;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(read_file(base::CONFIG_FILE), earlier) << link;
  }
}

TEST_F(StateDir, NonTextJsonValueIsAConfigError) {
  for (const nlohmann::json& value :
       {nlohmann::json(nullptr), nlohmann::json(42), nlohmann::json::array({TYPICAL_LINK}),
        nlohmann::json::object({{"url", TYPICAL_LINK}})}) {
    ::testing::internal::CaptureStdout();
    // Called directly, as write() would need a string. A wrong type has to end as a printed error
    // rather than an exception leaving the call.
    core::parse_and_write_config(value);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Config Error: ", 0), 0u) << value;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  EXPECT_FALSE(test_support::file_exists(base::CONFIG_FILE));
  ::testing::internal::CaptureStdout();
  core::parse_and_write_config(nlohmann::json(TYPICAL_LINK));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(test_support::file_exists(base::CONFIG_FILE));
}

TEST_F(StateDir, UnwritableFileIsAConfigError) {
  // Removing the directory stops the write for root as well, whom permission bits would not hold
  // back.
  std::filesystem::remove_all(base::CONFIG_DIR);  // nowhere to write
  const std::string out = write(TYPICAL_LINK);
  EXPECT_EQ(out.rfind("Config Error: ", 0), 0u) << out;
  EXPECT_FALSE(test_support::file_exists(base::CONFIG_FILE));
}

TEST_F(StateDir, FileIsOwnerOnlyWhenCreatedAndWhenReplacingAnotherMode) {
  write(TYPICAL_LINK);
  EXPECT_EQ(test_support::file_mode(base::CONFIG_FILE), 0600);
  // 0400 is the telling one: a user other than root cannot open such a file for writing, so the
  // writer has to put a new file in its place.
  for (const int mode : {0644, 0666, 0400}) {
    ::chmod(base::CONFIG_FILE.c_str(), mode);
    write(TYPICAL_LINK);
    EXPECT_EQ(test_support::file_mode(base::CONFIG_FILE), 0600) << std::oct << mode;
  }
}

TEST_F(StateDir, OverlappingWritesNeverShowAPartialFile) {
  // Documents of very different lengths make a torn or truncated read visible.
  const std::vector<std::string> links = {
      "vless://a@h1?sid=1",
      "vless://" + std::string(5000, 'b') + "@h2?sni=" + std::string(20000, 'x'),
      TYPICAL_LINK,
  };
  std::set<std::string> documents;
  for (const auto& link : links) {
    write(link);
    documents.insert(read_file(base::CONFIG_FILE));
  }
  // Equal documents would merge in the set. A return here leaves no thread unjoined, as none has
  // started.
  ASSERT_EQ(documents.size(), links.size());

  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  for (size_t t = 0; t < links.size(); ++t)
    writers.emplace_back([&, t] {
      // Offset by t, so that each writer starts with a different link and short and long documents
      // overlap. The call goes straight to core because gtest's stdout capture serves the whole
      // process and cannot be used by several threads at once.
      for (int i = 0; i < 150; ++i) core::parse_and_write_config(links[(t + i) % links.size()]);
      ++finished;
    });
  int reads = 0, bad = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Reading ends with the last writer, after 100000 reads or at the deadline, whichever is first;
  // the joins below wait for the writers in any case.
  while (finished < static_cast<int>(links.size()) && reads < 100000 &&
         std::chrono::steady_clock::now() < deadline) {
    if (!documents.count(read_file(base::CONFIG_FILE))) ++bad;
    ++reads;
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_TRUE(documents.count(read_file(base::CONFIG_FILE)));
  EXPECT_EQ(test_support::file_mode(base::CONFIG_FILE), 0600);
  // No temporary file is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(base::CONFIG_DIR))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(StateDir, RandomLinksNeverCrashOrLeaveAPartialFile) {
  const std::vector<std::string> tokens = {
      "vless://", "vless://", "@",    "?",   "&",   "=",    "%",   "%C3",
      "%A9",      "%E2%82",   "%41",  "%",   "#",   ".",    ":",   "/",
      "+",        "www.",     "pbk",  "sid", "sni", "://",  "\"",  "\\",
      "\xC3\xA9", "\xFF",     "\x01", "x",   "443", "\x7F", "%00", "%F0%9F%98%80",
      "%zz",      " "};
  // The fixed seed repeats the run, so a link that fails can be met again with the same standard
  // library; distributions may differ between libraries.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<size_t> pick(0, tokens.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<int> byte(0, 255);
  write(TYPICAL_LINK);
  std::string previous = read_file(base::CONFIG_FILE);
  for (int n = 0; n < 3000; ++n) {
    // Odd rounds start with the scheme, so half the links are sure to get past the prefix check.
    std::string link = n % 2 ? "vless://" : "";
    // i counts down, so a raw byte is added at 21, 14 and 7: a length of 24 holds three, one below
    // 7 none.
    for (int i = length(rng); i > 0; --i)
      link += i % 7 == 0 ? std::string(1, static_cast<char>(byte(rng))) : tokens[pick(rng)];
    const std::string out = write(link);
    const std::string now = read_file(base::CONFIG_FILE);
    // A changed file is the sign of a write; one that produces the same bytes as before goes
    // unseen here.
    if (now != previous) {
      // With exceptions off, a parse failure gives a discarded value, so the assertion can name
      // the link.
      const auto doc = nlohmann::json::parse(now, nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << link;
      ASSERT_EQ(doc.at("outbounds").at(2).at("tag"), "block") << link;
      EXPECT_EQ(out, "") << link;  // a write is never reported as a failure
    }
    if (link.rfind("vless://", 0) != 0) {
      EXPECT_EQ(out, "") << link;
    }
    if (!out.empty()) {
      EXPECT_EQ(out.rfind("Config Error: ", 0), 0u) << link;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << link;
    }
    previous = now;
  }
}

}  // namespace
