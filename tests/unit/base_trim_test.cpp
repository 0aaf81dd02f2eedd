// Trimming of the access code and the small state files: every Unicode white space character
// at both ends goes, inner white space stays, and bytes that are not UTF-8 neither crash the
// trim nor count as white space.
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace {

struct TrimCase {
  const char* name;
  std::string in;
  std::string out;
  int chars;  // char_count of the result; -1 where the result is not UTF-8
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, RemovesWhiteSpaceAtBothEnds) {
  const TrimCase& c = GetParam();
  const std::string got = base::trim(c.in);
  EXPECT_EQ(got, c.out);
  if (c.chars >= 0) {
    EXPECT_EQ(base::char_count(got), static_cast<std::size_t>(c.chars));
  }
}

// U+00A0 no-break, U+3000 ideographic, U+2003 em, U+202F narrow no-break, U+0085 next line,
// U+2028 line separator, U+1680 ogham space mark.
const std::string NBSP = "\u00a0";
const std::string IDEO = "\u3000";
const std::string EM = "\u2003";

INSTANTIATE_TEST_SUITE_P(
    Cases, Trim,
    ::testing::Values(
        TrimCase{"Empty", "", "", 0}, TrimCase{"Untouched", "abcdef", "abcdef", 6},
        TrimCase{"AsciiSpaces", "  abcdef  ", "abcdef", 6},
        TrimCase{"TabsAndLineEnds", "\t\r\nabcdef\r\n\t", "abcdef", 6},
        TrimCase{"FormFeedAndVerticalTab", "\f\vabcdef\v\f", "abcdef", 6},
        TrimCase{"NoBreakSpace", NBSP + "abcdef" + NBSP, "abcdef", 6},
        TrimCase{"IdeographicSpace", IDEO + IDEO + "abcdef" + IDEO, "abcdef", 6},
        TrimCase{"EmSpace", EM + "abcdef" + EM, "abcdef", 6},
        TrimCase{"OtherUnicodeWhiteSpace", "\u202f\u0085\u1680abcdef\u2028\u2029\u205f", "abcdef",
                 6},
        TrimCase{"MixedAtBothEnds", " " + IDEO + "\t" + NBSP + "abcdef\n" + EM + IDEO, "abcdef", 6},
        TrimCase{"InnerWhiteSpaceKept", IDEO + "ab cd" + IDEO + "ef" + NBSP + "gh ",
                 "ab cd" + IDEO + "ef" + NBSP + "gh", 11},
        TrimCase{"ChineseCode", IDEO + "访问码测试码" + IDEO, "访问码测试码", 6},
        TrimCase{"OnlyAsciiWhiteSpace", " \t\r\n ", "", 0},
        TrimCase{"OnlyUnicodeWhiteSpace", IDEO + NBSP + EM + " ", "", 0},
        // Not white space in Unicode: zero width space and the byte order mark stay.
        TrimCase{"ZeroWidthSpaceKept", "\u200babcdef\ufeff", "\u200babcdef\ufeff", 8},
        // Invalid UTF-8: the bytes stay as they are, white space around them still goes.
        TrimCase{"InvalidBytesInside",
                 IDEO +
                     "abc\xff\xfe"
                     "def" +
                     NBSP,
                 "abc\xff\xfe"
                 "def",
                 -1},
        TrimCase{"InvalidByteAtEnd", " abcdef\xff", "abcdef\xff", -1},
        TrimCase{"TruncatedSequenceAtEnd", "abcdef\xe3\x80", "abcdef\xe3\x80", -1},
        TrimCase{"TruncatedIdeographicSpaceBeforeSpace", "\xe3\x80 abc ", "\xe3\x80 abc", -1},
        TrimCase{"LoneContinuationBytes", "\x80\x80", "\x80\x80", -1},
        TrimCase{"EncodedSurrogate", " \xed\xa0\x80 ", "\xed\xa0\x80", -1},
        TrimCase{"InnerNul", std::string(" ab\0cd ", 7), std::string("ab\0cd", 5), -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
