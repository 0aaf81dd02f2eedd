// What the user is told about the connection is what holds at that moment: the status line
// changes with the state, before the box that follows it, and a connect whose desktop switch
// failed says so; a switch-off that fails says what is known of the proxy, which this run
// may never have switched on. This run's history matters here, so the cases run in order.
#include "connection/health.h"
#include "tests/integration/connection_support.h"

namespace {

using namespace connection_test;
using test_support::ScopedEnv;
using test_support::TempDir;

struct Truth : ConnectionFixture {
  // Each box with the status line's key as it stood while the box was open.
  std::vector<std::pair<std::string, std::string>> seen;  // (box text, status key)
  void SetUp() override {
    ConnectionFixture::SetUp();
    auto note = [this](const std::string&, const std::string& text) {
      record("box", text);
      seen.emplace_back(text, connection::status_text_key(connection::view()));
      return true;
    };
    connection::set_windows({{}, {.info = note, .error = note}, [] { return false; }});
  }
  std::vector<std::string> box_status() const {
    std::vector<std::string> keys;
    for (const auto& [text, key] : seen) keys.push_back(key);
    return keys;
  }
};

TEST_F(Truth, StatusLineAndSwitchOffTextsFollowWhatThisRunDid) {
  TempDir tools;
  // Never switched on by this run: the mode step fails at connect, and again at disconnect.
  write_fake_gsettings(tools.path, "0", "org.gnome.system.proxy mode");
  {
    ScopedEnv path("PATH", (tools.path + ":/usr/local/bin:/usr/bin:/bin").c_str());
    connection::connect();
    ASSERT_TRUE(connection::connected());
    EXPECT_EQ(std::string(connection::status_text_key(connection::view())),
              "status_working_proxy_unset");
    connection::disconnect();
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(box_status(),
            (std::vector<std::string>{"status_working_proxy_unset", "status_not_connected"}));
  EXPECT_NE(seen[1].first.find("may still be on from before"), std::string::npos) << seen[1].first;
  EXPECT_NE(seen[1].first.find("gsettings get org.gnome.system.proxy mode"), std::string::npos);

  // Switched on: the success box already sees "Connected"; a failed switch-off then says the
  // proxy is still on.
  connection::connect();
  ASSERT_EQ(proxy_mode(), "'manual'");
  write_fake_gsettings(tools.path, "0", "mode none");
  {
    ScopedEnv path("PATH", (tools.path + ":/usr/local/bin:/usr/bin:/bin").c_str());
    connection::disconnect();
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2],
            std::make_pair(std::string("vpn_setup_success"),
                           std::string(connection::status_text_key(connection::Health::working))));
  EXPECT_EQ(seen[3].first,
            "The VPN core is stopped, but the system proxy could not be switched off:\n"
            "gsettings set org.gnome.system.proxy mode none: exited with status 1\n"
            "Until it is off, connections through the proxy fail. Switch it off by hand: "
            "Settings → Network → Network Proxy → Disabled, or run: gsettings set "
            "org.gnome.system.proxy mode none");
  EXPECT_EQ(seen[3].second, "status_not_connected");
}

}  // namespace
