// A locked keyring without an entry of ours, whose unlock prompt cannot be shown (no prompter
// on the test's own bus, so the service dismisses it): nothing is stored, the uuid.txt found
// at start stays (it goes only once the keyring confirmed a store), the login writes the file,
// and one line says so.
#include <gtest/gtest.h>

#include "login/saved_login.h"
#include "tests/integration/keyring_support.h"

namespace {

using keyring_support::count;
using keyring_support::Session;
using keyring_support::StateHome;
using test_support::read_file;
using test_support::write_file;

TEST(KeyringLocked, PromptDismissedKeepsTheFile) {
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  Session s;
  s.start_keyring();
  s.lock_keyring();
  const StateHome state;
  write_file(base::UUID_FILE, "file-code-123", 0600);
  testing::internal::CaptureStderr();
  EXPECT_EQ(login::read_saved_login().saved_uuid, "file-code-123");
  EXPECT_EQ(read_file(base::UUID_FILE), "file-code-123");
  login::save_login("file-code-456", false);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(base::UUID_FILE), "file-code-456");
  EXPECT_EQ(test_support::file_mode(base::UUID_FILE), 0600);
  EXPECT_EQ(count(said, "\n"), 1u) << said;
  EXPECT_EQ(said.rfind("Keyring unavailable (", 0), 0u) << said;
  EXPECT_EQ(s.lookup(), std::nullopt);
}

}  // namespace
