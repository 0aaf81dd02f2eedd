// Text from the account server made fit for the region label.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/region.h"
#include "text/catalogue.h"

namespace {

// Feeds clean_display_text strings, each with a character limit and the exact text that must come
// back, then checks that region_label_text shows a region code cleaned the same way. Control
// characters, direction marks and ill-formed bytes vanish, and do not count towards the limit.
// Each table entry becomes a named test of the parameterised suite.
struct CleanCase {
  const char* name;
  std::string in;
  std::size_t max_chars;
  std::string out;
};
void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

// U+2026 in UTF-8. It must stay above the table, since objects in one source file are initialised
// in order and the table's entries copy it.
const std::string ELLIPSIS = "\xE2\x80\xA6";

// Literals are split after an escape because a hex escape would swallow a following letter such as
// b or e. Strings holding a zero byte need the explicit length. The ellipsis comes on top of the
// limit: "abcde" with limit 4 gives four letters plus the ellipsis.
const std::vector<CleanCase> CLEAN_CASES = {
    {"PlainTextKept", "us-west-2", 64, "us-west-2"},
    {"NonAsciiLettersKept", "\xE6\x9D\xB1\xE4\xBA\xAC Tokyo", 64, "\xE6\x9D\xB1\xE4\xBA\xAC Tokyo"},
    {"C0ControlsDropped",
     std::string("a\x01\tb\nc\rd\x1F"
                 "e\x7F",
                 11) +
         "f",
     64, "abcdef"},
    {"NulDropped", std::string("a\0b", 3), 64, "ab"},
    {"C1ControlsDropped",
     "a\xC2\x80"
     "b\xC2\x85"
     "c\xC2\x9F"
     "d",
     64, "abcd"},
    {"EmbeddingsAndOverridesDropped",
     "a\xE2\x80\xAA"
     "b\xE2\x80\xAB"
     "c\xE2\x80\xAC"
     "d\xE2\x80\xAD"
     "e\xE2\x80\xAE"
     "f",
     64, "abcdef"},
    {"IsolatesDropped",
     "a\xE2\x81\xA6"
     "b\xE2\x81\xA7"
     "c\xE2\x81\xA8"
     "d\xE2\x81\xA9"
     "e",
     64, "abcde"},
    {"MarksDropped",
     "a\xE2\x80\x8E"
     "b\xE2\x80\x8F"
     "c\xD8\x9C"
     "d",
     64, "abcd"},
    {"LineAndParagraphSeparatorsDropped",
     "a\xE2\x80\xA8"
     "b\xE2\x80\xA9"
     "c",
     64, "abc"},
    // Neighbours of the dropped ranges stay.
    {"NeighboursKept", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xC2\xA0", 64,
     "\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xC2\xA0"},
    {"IllFormedBytesDropped",
     "a\xFF"
     "b\xC3"
     "c\xE2\x80"
     "d\xED\xA0\x80"
     "e\xC0\xAF"
     "f",
     64, "abcdef"},
    {"TruncatedAtTheEnd", "abc\xE2\x80", 64, "abc"},
    {"ExactlyTheLimit", "abcd", 4, "abcd"},
    {"CutAtTheLimit", "abcde", 4, "abcd" + ELLIPSIS},
    {"CutCountsCharactersNotBytes", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9" + ELLIPSIS},
    {"DroppedCharactersDoNotCount",
     "ab\xE2\x80\xAE\xE2\x80\xAE"
     "cd",
     4, "abcd"},
    {"OnlyHiddenCharacters", "\xE2\x80\xAE\x07\n", 64, ""},
    {"MegabyteCut", std::string(1000000, 'x'), 64, std::string(64, 'x') + ELLIPSIS},
};

class CleanDisplayText : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanDisplayText, DropsHiddenCharactersAndCuts) {
  const CleanCase& c = GetParam();
  EXPECT_EQ(service::clean_display_text(c.in, c.max_chars), c.out);
}

INSTANTIATE_TEST_SUITE_P(Table, CleanDisplayText, ::testing::ValuesIn(CLEAN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The "Region" prefix comes from the table set here, so no language file is needed.
TEST(RegionLabelText, ShowsTheCleanedRegionCode) {
  text::lang_data = {{"current_region", "Region"}, {"messages", nlohmann::json::object()}};
  EXPECT_EQ(service::region_label_text("mars\xE2\x80\xAE-1\n"), "Region: mars-1");
  // No limit is passed, so the label itself cuts the code to 64 characters; the prefix is not
  // counted.
  EXPECT_EQ(service::region_label_text(std::string(5000, 'z')),
            "Region: " + std::string(64, 'z') + ELLIPSIS);
}

}  // namespace
