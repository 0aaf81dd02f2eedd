// The one UTF-8 decoder: which bytes form a character, and how far a broken sequence
// reaches (its maximal ill-formed subpart), which decides both what the share link's
// decoding replaces with U+FFFD and what the region label drops.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace {

constexpr long BAD = base::INVALID_CHAR;

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::vector<std::pair<long, std::size_t>> steps;  // (character, byte length) in order
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class NextChar : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(NextChar, DecodesOrSkipsTheMaximalSubpart) {
  const DecodeCase& c = GetParam();
  std::vector<std::pair<long, std::size_t>> got;
  for (std::size_t pos = 0; pos < c.bytes.size() && got.size() <= c.bytes.size();) {
    const std::size_t start = pos;
    const long ch = base::next_char(c.bytes, pos);
    got.emplace_back(ch, pos - start);
  }
  EXPECT_EQ(got, c.steps);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextChar,
    ::testing::Values(
        DecodeCase{"Ascii", "a~", {{'a', 1}, {'~', 1}}},
        DecodeCase{"Nul", std::string("\0", 1), {{0, 1}}},
        DecodeCase{"EveryLength",
                   "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                   {{0x80, 2}, {0x7FF, 2}, {0x800, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4}}},
        DecodeCase{"LastBeforeSurrogates", "\xED\x9F\xBF", {{0xD7FF, 3}}},
        DecodeCase{"LoneContinuation", "\x80\xBF", {{BAD, 1}, {BAD, 1}}},
        DecodeCase{"NeverLeadBytes", "\xC0\xC1\xF5\xFF", {{BAD, 1}, {BAD, 1}, {BAD, 1}, {BAD, 1}}},
        // An overlong form breaks at its second byte: the lead alone is the subpart.
        DecodeCase{"OverlongTwoBytes", "\xC0\xAF", {{BAD, 1}, {BAD, 1}}},
        DecodeCase{"OverlongThreeBytes", "\xE0\x80\x80", {{BAD, 1}, {BAD, 1}, {BAD, 1}}},
        DecodeCase{
            "OverlongFourBytes", "\xF0\x8F\xBF\xBF", {{BAD, 1}, {BAD, 1}, {BAD, 1}, {BAD, 1}}},
        DecodeCase{"Surrogate", "\xED\xA0\x80", {{BAD, 1}, {BAD, 1}, {BAD, 1}}},
        DecodeCase{"AboveLast", "\xF4\x90\x80\x80", {{BAD, 1}, {BAD, 1}, {BAD, 1}, {BAD, 1}}},
        // A sequence cut short is one subpart, and the byte that cut it starts afresh.
        DecodeCase{"CutByText",
                   "\xE2\x82"
                   "a",
                   {{BAD, 2}, {'a', 1}}},
        DecodeCase{"CutByLead", "\xF0\x9F\x98\xC3\xA9", {{BAD, 3}, {0xE9, 2}}},
        DecodeCase{"CutByEnd", "a\xF0\x9F\x98", {{'a', 1}, {BAD, 3}}}));

TEST(ValidUtf8, OneReplacementPerMaximalSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  // (bytes, valid text)
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain \xC3\xA9\xE2\x82\xAC", "plain \xC3\xA9\xE2\x82\xAC"},
      {"\xE2\x82"
       "a",
       fffd + "a"},
      {"\xF0\x9F\x98\xC3\xA9", fffd + "\xC3\xA9"},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base::valid_utf8(bytes), text) << bytes;
}

// Separators only between parts: none before the first or after the last, and empty parts
// keep their place (a box's findings joined by blank lines must not lose one).
TEST(Join, SeparatesEachTwoParts) {
  struct Case {
    std::vector<std::string> parts;
    std::string separator;
    std::string joined;
  };
  const std::vector<Case> cases = {
      {{}, ", ", ""},
      {{"a"}, ", ", "a"},
      {{"a", "b", "c"}, "; ", "a; b; c"},
      {{"", "b", ""}, ",", ",b,"},
      {{"", ""}, "\n\n", "\n\n"},
      {{"a", "b"}, "", "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::join(c.parts, c.separator), c.joined) << c.joined;
}

}  // namespace
