// No Secret Service answers: no session bus, a bus where nobody owns the service's name, and
// a stand-in that owns it and never answers (past the time limit). Each start then keeps the
// code in the owner-only file as before and says so in one line when the file is written,
// which never shows the code.
#include <gtest/gtest.h>

#include "login/saved_login.h"
#include "tests/integration/keyring_support.h"

namespace {

using keyring_support::count;
using keyring_support::Session;
using keyring_support::StateHome;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::write_file;

// The roads in this order on one bus: GLib's shared connection, once made, stays on it.
TEST(KeyringAbsent, FileRoadAndOneLine) {
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  Session s;
  for (const char* road : {"no session bus", "nobody owns the name", "a service that is silent"}) {
    SCOPED_TRACE(road);
    const std::string nowhere = "unix:path=" + s.dir / "no-bus-here";
    std::optional<ScopedEnv> no_bus;
    if (road == std::string("no session bus"))
      no_bus.emplace("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str());
    if (road == std::string("a service that is silent")) s.start_silent_service();
    const StateHome state;
    write_file(base::UUID_FILE, " file-code-123\n", 0600);
    write_file(base::AUTO_LOGIN_FILE, "1");

    testing::internal::CaptureStderr();
    const login::SavedLogin saved = login::read_saved_login();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // nothing written yet
    testing::internal::CaptureStderr();
    login::save_login("file-code-456", true);
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_EQ(saved.saved_uuid, "file-code-123");
    EXPECT_TRUE(login::auto_login_applies(saved));
    EXPECT_EQ(read_file(base::UUID_FILE), "file-code-456");
    EXPECT_EQ(test_support::file_mode(base::UUID_FILE), 0600);
    EXPECT_EQ(count(said, "\n"), 1u) << said;
    EXPECT_EQ(said.rfind("Keyring unavailable (", 0), 0u) << said;
    EXPECT_NE(said.find(base::UUID_FILE), std::string::npos) << said;
    EXPECT_EQ(said.find("file-code"), std::string::npos) << said;
  }
}

}  // namespace
