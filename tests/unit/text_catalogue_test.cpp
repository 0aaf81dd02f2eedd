// Language choice and lookups: which table LANG selects, which catalogues fall back to the
// built-in table, and that a lookup never fails but shows the key. Catalogues are small
// fixture files, so each case shows exactly one rule.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/support.h"
#include "text/catalogue.h"

using nlohmann::json;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Checks how a language table is chosen from a catalogue, how texts are looked up in it and how
// placeholders are filled. The catalogue tests write JSON to a temporary directory and hand
// choose_language its path with a LANG value. Choosing only returns a table, while lookups read
// the process-wide text::lang_data, so a lookup test must store the table there first. The fixture
// saves and restores that global; the placeholder test needs neither. In this sample the only_en
// keys are missing from the Chinese table, and the French table is there to show that it is not
// picked.
const char* const BOTH_TABLES = R"({
  "en": {"app_title": "Title EN", "login_title": "Login EN", "only_en": "x",
         "messages": {"invalid_code": "Invalid EN", "only_en_msg": "y"}},
  "zh": {"app_title": "标题", "login_title": "登录",
         "messages": {"invalid_code": "无效"}},
  "fr": {"app_title": "Titre"}
})";

// Restores the process-wide table after each test.
struct Catalogue : ::testing::Test {
  TempDir dir;
  // Copied while the fixture is constructed, before a test body can replace the table.
  json saved = text::lang_data;
  // Being a destructor, this also runs when a failed assertion leaves the test body early.
  ~Catalogue() override { text::lang_data = saved; }
  // The name is fixed, so a test holds one catalogue at a time; the returned path goes straight to
  // choose_language.
  std::string file(const std::string& content) {
    write_file(dir / "languages.json", content);
    return dir / "languages.json";
  }
};

struct LangCase {
  std::optional<std::string> lang;  // nullopt: LANG unset
  std::string expected_title;
};

// WithParamInterface adds just the parameter, because Catalogue already brings the ::testing::Test
// base; TestWithParam would bring a second one.
class LanguageChoice : public Catalogue, public ::testing::WithParamInterface<LangCase> {};

TEST_P(LanguageChoice, LangSelectsTable) {
  const LangCase& c = GetParam();
  // LANG goes in as an argument, so the real environment plays no part. An unset LANG becomes a
  // null pointer, which is kept apart from the empty string.
  const json table = text::choose_language(file(BOTH_TABLES), c.lang ? c.lang->c_str() : nullptr);
  EXPECT_EQ(table.value("app_title", ""), c.expected_title)
      << "LANG=" << c.lang.value_or("<unset>");
}

// Only zh_CN and zh_SG select Chinese, whatever the encoding, and also later in the value, as in
// "en_US:zh_CN.UTF-8". Case matters, and a bare "zh" is not enough. Everything else gets English,
// even fr_FR with a French table present.
INSTANTIATE_TEST_SUITE_P(
    Values, LanguageChoice,
    ::testing::Values(LangCase{"zh_CN.UTF-8", "标题"}, LangCase{"zh_SG.GBK", "标题"},
                      LangCase{"zh_CN", "标题"}, LangCase{"en_US:zh_CN.UTF-8", "标题"},
                      LangCase{"zh_TW.UTF-8", "Title EN"}, LangCase{"zh_HK.UTF-8", "Title EN"},
                      LangCase{"ZH_CN.UTF-8", "Title EN"}, LangCase{"zh_cn.UTF-8", "Title EN"},
                      LangCase{"zh", "Title EN"}, LangCase{"en_GB.UTF-8", "Title EN"},
                      LangCase{"fr_FR.UTF-8", "Title EN"}, LangCase{"C", "Title EN"},
                      LangCase{"", "Title EN"}, LangCase{std::nullopt, "Title EN"}));

struct ShapeCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no file at all
  const char* lang;
  bool fallback;               // the built-in table is expected
  const char* expected_title;  // when not the fallback
};

class CatalogueShape : public Catalogue, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(CatalogueShape, BrokenCataloguesGiveFallback) {
  const ShapeCase& c = GetParam();
  // Nothing writes missing.json, so this path names a file that does not exist in the test's own
  // directory.
  const std::string path = c.content ? file(*c.content) : dir / "missing.json";
  const json table = text::choose_language(path, c.lang);
  if (c.fallback) {
    // The whole table is compared, so nothing from the rejected catalogue may be left in it.
    EXPECT_EQ(table, json({{"app_title", "Tarnel VPN"}, {"messages", json::object()}}));
  } else {
    EXPECT_EQ(table.value("app_title", ""), c.expected_title);
  }
}

// A catalogue needs an English table: with Chinese alone the built-in table is used even under
// zh_CN, while English alone serves a Chinese LANG. One bad byte in a table that was not asked for
// still rejects the whole file, but a leading byte order mark is accepted.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CatalogueShape,
    ::testing::Values(
        ShapeCase{"OnlyEnglishUnderChinese", R"({"en": {"app_title": "E"}})", "zh_CN.UTF-8", false,
                  "E"},
        ShapeCase{"OnlyChinese", R"({"zh": {"app_title": "中"}})", "zh_CN.UTF-8", true, ""},
        ShapeCase{"OnlyChineseEnglishLang", R"({"zh": {"app_title": "中"}})", "en_US", true, ""},
        ShapeCase{"NotJson", R"({"en": {"app_title": "E",})", "en_US", true, ""},
        ShapeCase{"TopLevelArray", R"([{"en": {"app_title": "E"}}])", "en_US", true, ""},
        ShapeCase{"TopLevelString", R"("en")", "en_US", true, ""},
        ShapeCase{"EmptyFile", "", "en_US", true, ""},
        ShapeCase{"NotUtf8", "{\"en\": {\"app_title\": \"\xff\xfe\"}}", "en_US", true, ""},
        ShapeCase{"NotUtf8InOtherTable",
                  "{\"en\": {\"app_title\": \"E\"}, \"zh\": {\"x\": \"\xc3\"}}", "en_US", true, ""},
        ShapeCase{"ByteOrderMark", "\xef\xbb\xbf{\"en\": {\"app_title\": \"E\"}}", "en_US", false,
                  "E"},
        ShapeCase{"MissingFile", std::nullopt, "en_US", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Lookups run against whatever load_language left in the table.
struct LookupCase {
  const char* name;
  const char* catalogue;
  const char* lang;
  std::vector<std::pair<std::string, std::string>> texts;     // key -> shown text
  std::vector<std::pair<std::string, std::string>> messages;  // key -> shown text
};

class Lookup : public Catalogue, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(Lookup, MissingTextsShowTheirKey) {
  const LookupCase& c = GetParam();
  // Both lookups below read this global, so it has to be set before the loops.
  text::lang_data = text::choose_language(file(c.catalogue), c.lang);
  for (const auto& [key, shown] : c.texts) EXPECT_EQ(text::get_text(key), shown) << key;
  for (const auto& [key, shown] : c.messages) EXPECT_EQ(text::get_message(key), shown) << key;
}

// get_text reads the top level and get_message the "messages" object, and neither looks in the
// other's place: "login_title" asked as a message shows its key. Values that are not strings show
// the key as well, but an empty string is a real text and stays empty. In TableNotObject the array
// is still taken as the chosen table: app_title shows its key, not the built-in title.
INSTANTIATE_TEST_SUITE_P(
    Tables, Lookup,
    ::testing::Values(
        // No borrowing from English when the Chinese table lacks a key.
        LookupCase{"ChineseLacksKey",
                   BOTH_TABLES,
                   "zh_CN.UTF-8",
                   {{"login_title", "登录"}, {"only_en", "only_en"}},
                   {{"invalid_code", "无效"}, {"only_en_msg", "only_en_msg"}}},
        LookupCase{"English",
                   BOTH_TABLES,
                   "en_US.UTF-8",
                   {{"login_title", "Login EN"}, {"messages", "messages"}, {"nope", "nope"}},
                   {{"invalid_code", "Invalid EN"}, {"login_title", "login_title"}}},
        LookupCase{"NoMessagesMember",
                   R"({"en": {"app_title": "E", "copy": "Copy"}})",
                   "C",
                   {{"copy", "Copy"}, {"app_title", "E"}},
                   {{"invalid_code", "invalid_code"}, {"err_no_display", "err_no_display"}}},
        LookupCase{"MessagesNotObject",
                   R"({"en": {"copy": "Copy", "messages": ["a"]}})",
                   "C",
                   {{"copy", "Copy"}},
                   {{"invalid_code", "invalid_code"}, {"0", "0"}}},
        LookupCase{"TableNotObject",
                   R"({"en": ["copy", "Copy"]})",
                   "C",
                   {{"copy", "copy"}, {"app_title", "app_title"}},
                   {{"vpn_closed", "vpn_closed"}}},
        LookupCase{"ValueNotString",
                   R"({"en": {"copy": 5, "paste": null, "messages": {"vpn_closed": {"a": 1}}}})",
                   "C",
                   {{"copy", "copy"}, {"paste", "paste"}},
                   {{"vpn_closed", "vpn_closed"}}},
        LookupCase{"EmptyValueKept",
                   R"({"en": {"copy": "", "messages": {"region_us": ""}}})",
                   "C",
                   {{"copy", ""}},
                   {{"region_us", ""}}},
        LookupCase{"Fallback",
                   "not json",
                   "zh_CN.UTF-8",
                   {{"app_title", "Tarnel VPN"}, {"login_title", "login_title"}},
                   {{"invalid_code", "invalid_code"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither an empty object nor a JSON null may make a lookup throw; both must give back the key.
TEST_F(Catalogue, EmptyTableBeforeLoadingShowsKeys) {
  text::lang_data = json::object();
  EXPECT_EQ(text::get_text("app_title"), "app_title");
  EXPECT_EQ(text::get_message("invalid_code"), "invalid_code");
  text::lang_data = json();  // null, not even an object
  EXPECT_EQ(text::get_text("app_title"), "app_title");
  EXPECT_EQ(text::get_message("invalid_code"), "invalid_code");
}

TEST(Fill, ReplacesEveryPlaceholderOfThatName) {
  struct Case {
    const char* text;
    const char* value;
    const char* filled;
  };
  // The name must match exactly, case and closing brace included. Filling is a single pass: a
  // value of "{desktop}" put into "{desktop}{desktop}" gives the same text back, where rescanning
  // the result would never finish.
  const Case cases[] = {
      {"Your desktop ({desktop}) ignores it; {desktop} does.", "kde",
       "Your desktop (kde) ignores it; kde does."},
      {"No placeholder here.", "kde", "No placeholder here."},
      {"{desktop}", "", ""},
      {"{failure} and {desktop}", "x", "{failure} and x"},        // other names stay
      {"{desktop}{desktop}", "{desktop}", "{desktop}{desktop}"},  // the value is not re-read
      {"{Desktop} {desktop", "kde", "{Desktop} {desktop"},
  };
  // The name is passed without braces; fill matches it with them.
  for (const Case& c : cases) EXPECT_EQ(text::fill(c.text, "desktop", c.value), c.filled) << c.text;
}

}  // namespace
