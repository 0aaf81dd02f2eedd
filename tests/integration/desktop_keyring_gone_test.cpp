// A Secret Service that went away between the start and the login is not started again on
// demand: the bus could start a new keyring daemon for a call to the service's name, whose
// prompt to create a keyring would hold the login and which would outlive the program. The
// login takes the file at once and says so in one line.
#include <gtest/gtest.h>

#include "login/saved_login.h"
#include "tests/integration/keyring_support.h"

namespace {

using keyring_support::count;
using keyring_support::Session;
using keyring_support::StateHome;
using test_support::read_file;

TEST(KeyringGone, NotStartedAgainForTheLogin) {
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  Session s;
  s.start_keyring();
  const StateHome state;
  ASSERT_EQ(login::read_saved_login().saved_uuid, "");
  s.stop_service();
  const std::string activated = s.make_activatable();
  Session::take_bus_news();

  testing::internal::CaptureStderr();
  login::save_login("typed-code-789", false);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(test_support::file_exists(activated));
  EXPECT_FALSE(s.secrets_owned());
  EXPECT_EQ(read_file(base::UUID_FILE), "typed-code-789");
  EXPECT_EQ(count(said, "\n"), 1u) << said;
  EXPECT_EQ(said.rfind("Keyring unavailable (", 0), 0u) << said;
}

}  // namespace
