// The saved code in a real keyring: gnome-keyring-daemon on a message bus of the test's own,
// its login keyring made and unlocked with a throwaway password, HOME and the runtime
// directory private to the test. Stored and read back (spaces at both ends, non-ASCII, the
// length rules), a second login replacing the one entry, and a uuid.txt moved in and removed.
#include <gtest/gtest.h>

#include <tuple>

#include "base/build_settings.h"
#include "login/saved_login.h"
#include "tests/integration/keyring_support.h"

namespace {

using keyring_support::count;
using keyring_support::Session;
using keyring_support::StateHome;
using test_support::file_exists;
using test_support::write_file;

// One keyring for the process (see keyring_support.h); each test starts in a home of its own.
struct Keyring : ::testing::Test {
  static inline Session* session = nullptr;
  static void SetUpTestSuite() {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    session = new Session;
    session->start_keyring();
  }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  void TearDown() override { session->clear(); }  // the next test finds no entry of this one
};

TEST_F(Keyring, LoginsStoreReadBackAndReplaceOneEntry) {
  Session& s = *session;
  // (code accepted at the login, then a second login's code)
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain-code-42", "second-code-7"},
      {"访问码-ключ-é ü", "другой код 二"},
  };
  testing::internal::CaptureStderr();
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(first);
    s.clear();
    const StateHome state;
    EXPECT_EQ(login::read_saved_login().saved_uuid, "");
    login::save_login(first, true);
    EXPECT_FALSE(file_exists(base::UUID_FILE));
    EXPECT_EQ(s.lookup(), std::optional<std::string>(first));

    // The next start reads it back; auto-login applies with the marker, which stays a file.
    login::SavedLogin saved = login::read_saved_login();
    EXPECT_EQ(saved.saved_uuid, first);
    EXPECT_TRUE(saved.auto_login_enabled);
    EXPECT_TRUE(login::auto_login_applies(saved));
    EXPECT_TRUE(file_exists(base::AUTO_LOGIN_FILE));

    login::save_login(second, false);
    EXPECT_EQ(s.lookup(), std::optional<std::string>(second));
    saved = login::read_saved_login();
    EXPECT_EQ(saved.saved_uuid, second);
    EXPECT_FALSE(saved.auto_login_enabled);
    EXPECT_FALSE(file_exists(base::UUID_FILE));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a keyring: nothing to say
  // One entry, replaced each time, under the schema named by the application id and the label
  // a user recognises.
  const std::string listing = s.search();
  EXPECT_EQ(count(listing, "[/"), 1u) << listing;
  EXPECT_NE(listing.find(std::string("label = ") + desktop::KEYRING_LABEL), std::string::npos);
  EXPECT_NE(listing.find(std::string("schema = ") + base::APP_ID), std::string::npos);
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(Keyring, StoredCodeIsReadTrimmedAndCountedInCharacters) {
  using Problem = login::SavedCodeProblem;
  // (what the keyring holds, saved code read, auto-login with the marker, why none is taken)
  const std::vector<std::tuple<std::string, std::string, bool, Problem>> cases = {
      {"  spaced-code-9 \n", "spaced-code-9", true, Problem::none},
      {" \u3000 abcde\t", "abcde", false, Problem::none},
      {"访问码测试码", "访问码测试码", true, Problem::none},
      {"访问码测试", "访问码测试", false, Problem::none},
      // The limit counts characters, as the login entry does: 12288 bytes are 4096 of them.
      {repeat("码", login::MAX_CODE_CHARS), repeat("码", login::MAX_CODE_CHARS), true,
       Problem::none},
      {repeat("码", login::MAX_CODE_CHARS + 1), "", false, Problem::too_long},
      {std::string(login::MAX_CODE_CHARS + 1, 'c'), "", false, Problem::too_long},
      {"abc\xff\xfe-defgh", "", false, Problem::not_text},
      {std::string("code-\0-nul", 10), "", false, Problem::not_text},
  };
  const StateHome state;
  write_file(base::AUTO_LOGIN_FILE, "1");
  for (const auto& [held, read, applies, problem] : cases) {
    SCOPED_TRACE(held.substr(0, 40));
    const desktop::KeyringRead opened = desktop::keyring_open_and_read();
    ASSERT_TRUE(opened.reachable) << opened.why;
    std::string why;
    ASSERT_TRUE(desktop::keyring_store(held, why)) << why;
    const login::SavedLogin saved = login::read_saved_login();
    EXPECT_EQ(saved.saved_uuid, read);
    EXPECT_EQ(login::auto_login_applies(saved), applies);
    EXPECT_EQ(saved.problem, problem);
  }
}

// A stored code that cannot be used stays in the keyring until the login stores the code the
// user then types: nothing else replaces or removes it.
TEST_F(Keyring, UnusableCodeStaysUntilTheLoginReplacesIt) {
  Session& s = *session;
  for (const std::string& held :
       {std::string("abc\xff\xfe-defgh"), std::string(login::MAX_CODE_CHARS + 1, 'c')}) {
    SCOPED_TRACE(held.substr(0, 20));
    const StateHome state;
    ASSERT_TRUE(desktop::keyring_open_and_read().reachable);
    std::string why;
    ASSERT_TRUE(desktop::keyring_store(held, why)) << why;
    EXPECT_EQ(login::read_saved_login().saved_uuid, "");
    EXPECT_EQ(login::read_saved_login().saved_uuid, "");
    EXPECT_EQ(desktop::keyring_open_and_read().code, std::optional<std::string>(held));
    login::save_login("typed-again-1", false);
    EXPECT_EQ(s.lookup(), std::optional<std::string>("typed-again-1"));
    EXPECT_FALSE(file_exists(base::UUID_FILE));
  }
}

TEST_F(Keyring, FileOfAnEarlierVersionMovesIn) {
  Session& s = *session;
  // (entry already in the keyring, or none)
  for (const std::optional<std::string>& older : {std::optional<std::string>(), {"older-code-1"}}) {
    SCOPED_TRACE(older.value_or("no entry"));
    const StateHome state;
    if (older) {
      ASSERT_TRUE(desktop::keyring_open_and_read().reachable);
      std::string why;
      ASSERT_TRUE(desktop::keyring_store(*older, why)) << why;
    }
    // The file holds the newer code: an earlier version's, or a start's without a keyring.
    write_file(base::UUID_FILE, "  migrated-code-1\n", 0600);
    testing::internal::CaptureStderr();
    EXPECT_EQ(login::read_saved_login().saved_uuid, "migrated-code-1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(file_exists(base::UUID_FILE));
    EXPECT_EQ(s.lookup(), std::optional<std::string>("migrated-code-1"));
    EXPECT_EQ(login::read_saved_login().saved_uuid, "migrated-code-1");
  }
}

}  // namespace
