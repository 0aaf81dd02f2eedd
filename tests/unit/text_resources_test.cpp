// The files shipped beside the executable: the catalogue must carry every key the program
// looks up, in both languages, with the Chinese table actually translated; the icon must
// decode with the toolkit's image loader.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/support.h"
#include "text/catalogue.h"

using nlohmann::json;

namespace {

const std::vector<std::string> TEXT_KEYS = {"app_title",
                                            "login_title",
                                            "login_prompt",
                                            "auto_login",
                                            "login_button",
                                            "copy",
                                            "paste",
                                            "select_all",
                                            "open_vpn",
                                            "close_vpn",
                                            "autostart",
                                            "current_region",
                                            "status_not_connected",
                                            "status_working",
                                            "status_repairing",
                                            "status_no_network",
                                            "status_working_proxy_unset",
                                            "update_progress_title",
                                            "update_progress_starting",
                                            "update_progress_of",
                                            "update_progress_received",
                                            "update_progress_cancelling",
                                            "update_progress_cancel"};

const std::vector<std::string> MESSAGE_KEYS = {"err_no_display",
                                               "warn_no_dbus",
                                               "warn_non_gnome",
                                               "env_check_title",
                                               "env_notice_title",
                                               "update_available",
                                               "optional_update_msg",
                                               "config_preparing",
                                               "vpn_setup_success",
                                               "vpn_closed",
                                               "invalid_code",
                                               "region_us",
                                               "region_jp",
                                               "region_jj",
                                               "region_si",
                                               "region_au",
                                               "region_in",
                                               "region_ca",
                                               "region_ge",
                                               "region_ir",
                                               "region_ki",
                                               "region_fr",
                                               "region_sw",
                                               "proxy_setup_failed",
                                               "notice_lost_title",
                                               "notice_lost_body",
                                               "notice_no_network_title",
                                               "notice_no_network_body",
                                               "notice_restored_title",
                                               "notice_restored_body",
                                               "account_unreachable",
                                               "proxy_off_failed_never_on",
                                               "start_failed",
                                               "update_program_replaced",
                                               "update_no_answer",
                                               "update_stalled",
                                               "update_not_https",
                                               "update_too_large"};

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
  for (const auto& key : TEXT_KEYS) {
    ASSERT_TRUE(table.contains(key) && table[key].is_string()) << key;
    EXPECT_FALSE(table[key].get<std::string>().empty()) << key;
    if (chinese && key != "app_title") EXPECT_TRUE(has_chinese(table[key])) << key;
  }
  ASSERT_TRUE(table.contains("messages") && table["messages"].is_object());
  for (const auto& key : MESSAGE_KEYS) {
    const json& messages = table["messages"];
    ASSERT_TRUE(messages.contains(key) && messages[key].is_string()) << key;
    EXPECT_FALSE(messages[key].get<std::string>().empty()) << key;
    if (chinese) EXPECT_TRUE(has_chinese(messages[key])) << key;
  }
  EXPECT_NE(table["messages"]["warn_non_gnome"].get<std::string>().find("{desktop}"),
            std::string::npos);
  for (const char* key :
       {"proxy_setup_failed", "account_unreachable", "proxy_off_failed_never_on", "start_failed"})
    EXPECT_NE(table["messages"][key].get<std::string>().find("{failure}"), std::string::npos)
        << key;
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
