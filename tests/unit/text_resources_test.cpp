// The files shipped beside the executable: the catalogue must carry every key the program's
// sources look up, in both languages, with the Chinese table actually translated; the icon must
// decode with the toolkit's image loader.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "tests/support/support.h"
#include "text/catalogue.h"

using nlohmann::json;

namespace {

// The folders of the program itself, whose sources hold every lookup.
const char* const PRODUCT_FOLDERS[] = {"app",  "base",    "text",   "desktop",    "guard",
                                       "core", "service", "update", "connection", "ui"};

// Where a key is looked up: the table's own texts (get_text), its "messages" (get_message), or
// either, for a key the sources name apart from the lookup (a box's key in a table, a status
// key a function returns).
enum class Section { text, message, either };

// Every catalogue key the sources look up, read from the sources themselves so that a key added
// to the code and forgotten in the catalogue fails here: the literal of each get_text or
// get_message call, each other literal in the catalogue's snake_case form (the keys kept in
// tables and returned by functions), and the region names, "region_" and a flag code of the
// region table.
std::map<std::string, Section> looked_up_keys() {
  const std::regex lookup(R"re(get_(text|message)\(\s*"([a-z0-9_]+)")re");
  const std::regex snake_case(R"re("([a-z][a-z0-9]*(?:_[a-z0-9]+)+)")re");
  const std::regex symbol(R"re(library\.find\(\s*"([a-z0-9_]+)")re");
  const std::regex region_row(R"re(\{"[a-z0-9-]+",\s*"([a-z]+)"\})re");
  std::map<std::string, Section> keys;
  for (const char* folder : PRODUCT_FOLDERS) {
    for (const auto& entry :
         std::filesystem::directory_iterator(test_support::source_dir() + "/" + folder)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      const std::string source = test_support::read_file(entry.path().string());
      // The functions looked up in libraries loaded at run time are the one other snake_case
      // text.
      std::set<std::string> symbols;
      for (std::sregex_iterator m(source.begin(), source.end(), symbol), end; m != end; ++m)
        symbols.insert((*m)[1].str());
      for (std::sregex_iterator m(source.begin(), source.end(), snake_case), end; m != end; ++m)
        if (!symbols.contains((*m)[1].str())) keys.emplace((*m)[1].str(), Section::either);
      for (std::sregex_iterator m(source.begin(), source.end(), lookup), end; m != end; ++m)
        keys[(*m)[2].str()] = (*m)[1].str() == "text" ? Section::text : Section::message;
      if (entry.path().filename() == "region.cpp")
        for (std::sregex_iterator m(source.begin(), source.end(), region_row), end; m != end; ++m)
          keys["region_" + (*m)[1].str()] = Section::message;
    }
  }
  return keys;
}

std::string shipped_catalogue() { return test_support::bin_dir() + "/languages.json"; }

bool has_chinese(const std::string& s) {
  for (const char* p = s.c_str(); *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  }
  return false;
}

class ShippedTable : public ::testing::TestWithParam<const char*> {};

TEST_P(ShippedTable, HasEveryKeyAsText) {
  const bool chinese = std::string(GetParam()) == "zh_CN.UTF-8";
  const json table = text::choose_language(shipped_catalogue(), GetParam());
  ASSERT_NE(table, text::fallback_table()) << "the shipped catalogue did not load";
  ASSERT_TRUE(table.contains("messages") && table["messages"].is_object());
  const json& messages = table["messages"];
  const std::map<std::string, Section> keys = looked_up_keys();
  // The lookups of every folder were found, not a stray few.
  ASSERT_TRUE(keys.contains("app_title") && keys.contains("vpn_setup_success") &&
              keys.contains("region_us"));
  for (const auto& [key, section] : keys) {
    const bool as_text = table.contains(key) && table[key].is_string();
    const bool as_message = messages.contains(key) && messages[key].is_string();
    const bool found = section == Section::text      ? as_text
                       : section == Section::message ? as_message
                                                     : as_text || as_message;
    if (!found) {
      ADD_FAILURE() << key << " is looked up but missing from the table";
      continue;
    }
    const std::string shown = as_text ? table[key] : messages[key];
    EXPECT_FALSE(shown.empty()) << key;
    if (chinese && key != "app_title") {
      EXPECT_TRUE(has_chinese(shown)) << key;
    }
  }
  EXPECT_NE(table["messages"]["warn_non_gnome"].get<std::string>().find("{desktop}"),
            std::string::npos);
  for (const char* key : {"proxy_setup_failed", "account_unreachable", "proxy_off_failed_never_on",
                          "proxy_off_failed", "start_failed"})
    EXPECT_NE(messages[key].get<std::string>().find("{failure}"), std::string::npos) << key;
  for (const char* placeholder : {"{received}", "{total}"})
    EXPECT_NE(table["update_progress_of"].get<std::string>().find(placeholder), std::string::npos);
  EXPECT_EQ(table["app_title"], "Tarnel VPN");
}

INSTANTIATE_TEST_SUITE_P(Languages, ShippedTable, ::testing::Values("en_US.UTF-8", "zh_CN.UTF-8"));

TEST(ShippedIcon, DecodesWithTransparentCorners) {
  GError* error = nullptr;
  const std::string path = test_support::bin_dir() + "/favicon.ico";
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(path.c_str(), &error);
  ASSERT_NE(icon, nullptr) << (error ? error->message : "");
  EXPECT_GE(gdk_pixbuf_get_width(icon), 16);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon));
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  const int w = gdk_pixbuf_get_width(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  const guchar* px = gdk_pixbuf_read_pixels(icon);
  auto alpha = [&](int x, int y) { return px[y * stride + x * 4 + 3]; };
  EXPECT_EQ(alpha(0, w - 1), 0);  // a shape, not a filled square
  EXPECT_EQ(alpha(w / 2, w / 2), 255);
  g_object_unref(icon);
}

}  // namespace
