// An entry of ours in a login keyring loaded locked, as an automatic login leaves it, whose
// unlock prompt cannot be shown (no prompter on the test's own bus, so the service dismisses
// it): the start finds it and names it as locked, and neither the start nor the login replaces
// or removes it or writes a uuid.txt that would.
#include <gtest/gtest.h>

#include "login/saved_login.h"
#include "tests/integration/keyring_support.h"

namespace {

using keyring_support::count;
using keyring_support::Session;
using keyring_support::StateHome;

TEST(KeyringLocked, EntryInALockedKeyringIsFoundAndKept) {
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  Session s;
  s.start_keyring();
  const StateHome state;
  const desktop::KeyringRead opened = desktop::keyring_open_and_read();
  ASSERT_TRUE(opened.reachable) << opened.why;
  std::string why;
  ASSERT_TRUE(desktop::keyring_store("kept-code-123", why)) << why;
  s.stop_service();
  s.start_keyring(false);

  testing::internal::CaptureStderr();
  const login::SavedLogin saved = login::read_saved_login();
  const std::string at_start = testing::internal::GetCapturedStderr();
  EXPECT_EQ(saved.saved_uuid, "");
  EXPECT_EQ(saved.problem, login::SavedCodeProblem::locked);
  EXPECT_EQ(at_start, "");
  testing::internal::CaptureStderr();
  login::save_login("typed-code-456", true);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(test_support::file_exists(base::UUID_FILE));
  EXPECT_TRUE(test_support::file_exists(base::AUTO_LOGIN_FILE));
  EXPECT_EQ(count(said, "\n"), 1u) << said;
  EXPECT_EQ(said.find("typed-code"), std::string::npos) << said;

  // The daemon started again with the login password, as the next login unlocks it.
  s.stop_service();
  s.start_keyring();
  EXPECT_EQ(s.lookup(), std::optional<std::string>("kept-code-123"));
  EXPECT_EQ(login::read_saved_login().saved_uuid, "kept-code-123");
}

}  // namespace
