// Reading "gsettings list-recursively" text into values, and the judgement whether the
// desktop proxy is exactly the one switching on leaves.
#include <gtest/gtest.h>

#include <string>

#include "desktop/recovery.h"

namespace {

// As gsettings prints it once switching on has run (keyfile backend, this machine's schemas).
const std::string OURS =
    "org.gnome.system.proxy autoconfig-url ''\n"
    "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']\n"
    "org.gnome.system.proxy mode 'manual'\n"
    "org.gnome.system.proxy use-same-proxy true\n"
    "org.gnome.system.proxy.ftp host ''\n"
    "org.gnome.system.proxy.ftp port 0\n"
    "org.gnome.system.proxy.http authentication-password ''\n"
    "org.gnome.system.proxy.http authentication-user ''\n"
    "org.gnome.system.proxy.http enabled false\n"
    "org.gnome.system.proxy.http host '127.0.0.1'\n"
    "org.gnome.system.proxy.http port 1080\n"
    "org.gnome.system.proxy.http use-authentication false\n"
    "org.gnome.system.proxy.https host '127.0.0.1'\n"
    "org.gnome.system.proxy.https port 1080\n"
    "org.gnome.system.proxy.socks host '127.0.0.1'\n"
    "org.gnome.system.proxy.socks port 10809\n";

// OURS with the line starting with `prefix` replaced by `line` (removed when line is empty).
std::string with_line(const std::string& prefix, const std::string& line) {
  // Copies OURS line by line into a new string, so a test alters one value and leaves the other
  // lines, and their order, as gsettings printed them.
  std::string out;
  size_t pos = 0;
  bool found = false;
  while (pos < OURS.size()) {
    // OURS has to end in a newline. Without one the last find gives npos, and pos = end + 1 wraps
    // round to 0, so the loop would start over without end.
    const size_t end = OURS.find('\n', pos);
    const std::string current = OURS.substr(pos, end - pos);
    // rfind with position 0 matches at the start of the line and nowhere else. The added blank
    // makes the key name end there, so a key that merely begins with the prefix is left alone.
    if (current.rfind(prefix + " ", 0) == 0) {
      found = true;
      if (!line.empty()) out += line + "\n";
    } else {
      out += current + "\n";
    }
    pos = end + 1;
  }
  // A misspelt prefix would otherwise hand back OURS unchanged, and OtherKeysDoNotMatter, which
  // expects our proxy, would not notice that ignore-hosts had stayed the same.
  EXPECT_TRUE(found) << prefix;
  return out;
}

// The seven values are checked one by one before the judgement, so a failure shows which key was
// misread. The socks port differs from the two HTTP ports, so taking one for the other shows here;
// http and https hold equal values, and their hosts are told apart in the next test, which changes
// the http host alone.
TEST(ProxyListing, ReadsEveryValueSwitchingOnSets) {
  const auto s = desktop::parse_proxy_listing(OURS);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->mode, "manual");
  EXPECT_EQ(s->http_host, "127.0.0.1");
  EXPECT_EQ(s->http_port, 1080);
  EXPECT_EQ(s->https_host, "127.0.0.1");
  EXPECT_EQ(s->https_port, 1080);
  EXPECT_EQ(s->socks_host, "127.0.0.1");
  EXPECT_EQ(s->socks_port, 10809);
  EXPECT_TRUE(desktop::is_our_proxy(*s));
}

TEST(ProxyListing, DecodesQuotedTextAndToleratesAMissingLastLineEnd) {
  // gsettings switches to double quotes when the text holds a single quote.
  std::string text = with_line("org.gnome.system.proxy.http host",
                               "org.gnome.system.proxy.http host \"it's here\"");
  // Drops the newline after the socks port. That port is a required value, so a parser that
  // accepted lines only with their end would return nothing here.
  text.pop_back();
  const auto s = desktop::parse_proxy_listing(text);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->http_host, "it's here");
  EXPECT_EQ(s->socks_port, 10809);  // the last line, without its line end
}

// One line of OURS to spoil; the other lines stay valid, so a refusal can come from this line
// alone.
struct Unreadable {
  const char* name;
  const char* prefix;
  const char* line;  // "" removes the line
};

// gtest finds PrintTo through the parameter's namespace and uses it in its messages; without it a
// struct like this is shown as raw bytes.
void PrintTo(const Unreadable& c, std::ostream* os) { *os << c.name; }

class ProxyListingUnreadable : public ::testing::TestWithParam<Unreadable> {};

// One bad or absent value makes the whole listing unreadable: the parser returns no result at all,
// not a partly filled one.
TEST_P(ProxyListingUnreadable, GivesNoValues) {
  EXPECT_FALSE(desktop::parse_proxy_listing(with_line(GetParam().prefix, GetParam().line)))
      << GetParam().name;
}

// The first three cases remove a required line. The others keep the key but spoil its value: a
// port in quotes is text and not a number, a host without quotes is not a text value, and a key
// may stand with nothing after it. The names become part of the test names, so they must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyListingUnreadable,
    ::testing::Values(Unreadable{"NoMode", "org.gnome.system.proxy mode", ""},
                      Unreadable{"NoSocksPort", "org.gnome.system.proxy.socks port", ""},
                      Unreadable{"NoHttpsHost", "org.gnome.system.proxy.https host", ""},
                      Unreadable{"PortAsText", "org.gnome.system.proxy.http port",
                                 "org.gnome.system.proxy.http port '1080'"},
                      Unreadable{"HostUnquoted", "org.gnome.system.proxy.socks host",
                                 "org.gnome.system.proxy.socks host 127.0.0.1"},
                      Unreadable{"ModeWithoutValue", "org.gnome.system.proxy mode",
                                 "org.gnome.system.proxy mode"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text without the required keys is answered with an empty result and not with default values. The
// second text contains the schema's name, but inside a sentence and in curly quotes, so no line of
// it starts with a key.
TEST(ProxyListing, EmptyOrForeignTextGivesNoValues) {
  EXPECT_FALSE(desktop::parse_proxy_listing(""));
  EXPECT_FALSE(desktop::parse_proxy_listing("No such schema \u201corg.gnome.system.proxy\u201d\n"));
}

// A change that keeps the listing readable but makes it another proxy. It has the same fields as
// Unreadable, yet the expected outcome differs, so the two lists stay separate types.
struct Differs {
  const char* name;
  const char* prefix;
  const char* line;
};

void PrintTo(const Differs& c, std::ostream* os) { *os << c.name; }

class ProxyNotOurs : public ::testing::TestWithParam<Differs> {};

// One value away from ours: readable, but not the proxy switching on left.
TEST_P(ProxyNotOurs, IsNotOurs) {
  // The listing must parse first. Otherwise a refusal could come from the parser instead of
  // is_our_proxy, and *s on an empty optional would be undefined.
  const auto s = desktop::parse_proxy_listing(with_line(GetParam().prefix, GetParam().line));
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(desktop::is_our_proxy(*s));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxyNotOurs,
                         ::testing::Values(Differs{"ModeAuto", "org.gnome.system.proxy mode",
                                                   "org.gnome.system.proxy mode 'auto'"},
                                           Differs{"ModeNone", "org.gnome.system.proxy mode",
                                                   "org.gnome.system.proxy mode 'none'"},
                                           Differs{"HttpHost", "org.gnome.system.proxy.http host",
                                                   "org.gnome.system.proxy.http host 'localhost'"},
                                           Differs{"HttpPort", "org.gnome.system.proxy.http port",
                                                   "org.gnome.system.proxy.http port 3128"},
                                           Differs{"HttpsHost", "org.gnome.system.proxy.https host",
                                                   "org.gnome.system.proxy.https host '127.0.0.2'"},
                                           Differs{"HttpsPort", "org.gnome.system.proxy.https port",
                                                   "org.gnome.system.proxy.https port 1081"},
                                           Differs{"SocksHost", "org.gnome.system.proxy.socks host",
                                                   "org.gnome.system.proxy.socks host ''"},
                                           Differs{"SocksPort", "org.gnome.system.proxy.socks port",
                                                   "org.gnome.system.proxy.socks port 1080"},
                                           Differs{
                                               "HostWithSpace", "org.gnome.system.proxy.http host",
                                               "org.gnome.system.proxy.http host '127.0.0.1 '"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Keys that switching on does not set have no say.
TEST(ProxyOurs, OtherKeysDoNotMatter) {
  std::string text = with_line("org.gnome.system.proxy ignore-hosts",
                               "org.gnome.system.proxy ignore-hosts ['example.org']");
  // OURS already has an ftp host line, so this key now occurs twice with different values. Neither
  // the repeat nor the new value may change the verdict.
  text += "org.gnome.system.proxy.ftp host 'ftp.invalid'\n";
  const auto s = desktop::parse_proxy_listing(text);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(desktop::is_our_proxy(*s));
}

}  // namespace
