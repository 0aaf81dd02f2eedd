// The saved code and the auto-login decision read at start: trimming, the 6-character bound
// counted in characters (not bytes), presence-only marker, and the files that must end the
// start instead of being taken as "no code".
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "base/paths.h"
#include "login/saved_login.h"
#include "tests/support/support.h"

using test_support::TempDir;
using test_support::write_file;

namespace {

struct StateDir : ::testing::Test {
  TempDir home;
  // The file road: no keyring answers here, least of all the desktop's of whoever runs this.
  const std::string nowhere = "unix:path=" + home / "no-bus-here";
  const test_support::ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", nowhere.c_str()};
  static void SetUpTestSuite() { ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr); }
  void SetUp() override {
    base::set_paths(home.path);
    std::filesystem::create_directories(base::CONFIG_DIR);
  }
};

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct SavedCase {
  const char* name;
  std::optional<std::string> uuid;    // content of uuid.txt; nullopt: no file
  std::optional<std::string> marker;  // content of auto_login.txt; nullopt: no file
  std::string saved_uuid;
  bool enabled;
  bool applies;
};

void PrintTo(const SavedCase& c, std::ostream* os) { *os << c.name; }

class SavedLogin : public StateDir, public ::testing::WithParamInterface<SavedCase> {};

TEST_P(SavedLogin, ReadAndDecided) {
  const SavedCase& c = GetParam();
  if (c.uuid) write_file(base::UUID_FILE, *c.uuid, 0600);
  if (c.marker) write_file(base::AUTO_LOGIN_FILE, *c.marker, 0644);
  testing::internal::CaptureStderr();
  const login::SavedLogin saved = login::read_saved_login();
  // Nothing is written at start, so there is no line that the code is kept in the file.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(saved.saved_uuid, c.saved_uuid);
  EXPECT_EQ(saved.auto_login_enabled, c.enabled);
  EXPECT_EQ(login::auto_login_applies(saved), c.applies);
}

// A code over the limit is named as such for the login window, and its file stays.
TEST_F(StateDir, TooLongCodeIsNamedAndKept) {
  for (const std::string& held : {std::string(4097, 'a'), repeat("码", 4097)}) {
    SCOPED_TRACE(held.size());
    write_file(base::UUID_FILE, held, 0600);
    const login::SavedLogin saved = login::read_saved_login();
    EXPECT_EQ(saved.saved_uuid, "");
    EXPECT_EQ(saved.problem, login::SavedCodeProblem::too_long);
    EXPECT_EQ(test_support::read_file(base::UUID_FILE), held);
  }
  write_file(base::UUID_FILE, repeat("码", 4096), 0600);
  EXPECT_EQ(login::read_saved_login().problem, login::SavedCodeProblem::none);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SavedLogin,
    ::testing::Values(
        SavedCase{"NothingSaved", std::nullopt, std::nullopt, "", false, false},
        SavedCase{"SixCharacters", "abcdef", "1", "abcdef", true, true},
        SavedCase{"FiveCharacters", "abcde", "1", "abcde", true, false},
        SavedCase{"TrailingLineEnd", "abcdef\n", "1", "abcdef", true, true},
        SavedCase{"FiveAfterTrimming", " \tabcde \r\n", "1", "abcde", true, false},
        SavedCase{"SurroundingSpaces", "  code-123  ", "1", "code-123", true, true},
        SavedCase{"InnerSpaceKept", "abc def", "1", "abc def", true, true},
        SavedCase{"EmptyMarkerCounts", "abcdef", "", "abcdef", true, true},
        SavedCase{"MarkerWithoutCode", std::nullopt, "1", "", true, false},
        SavedCase{"CodeWithoutMarker", "abcdef", std::nullopt, "abcdef", false, false},
        SavedCase{"OnlyWhiteSpace", " \n\t ", "1", "", true, false},
        // Counted in characters: 15 and 18 bytes of UTF-8.
        SavedCase{"FiveChineseCharacters", "访问码测试", "1", "访问码测试", true, false},
        SavedCase{"SixChineseCharacters", "访问码测试码", "1", "访问码测试码", true, true},
        // At most 4096 characters after trimming, counted as the login entry counts them; a
        // longer code is not taken.
        SavedCase{"LongestCode", std::string(4096, 'a'), "1", std::string(4096, 'a'), true, true},
        SavedCase{"OneCharacterTooLong", std::string(4097, 'a'), "1", "", true, false},
        SavedCase{"LongestWithItsLineEnd", std::string(4096, 'a') + "\n", "1",
                  std::string(4096, 'a'), true, true},
        SavedCase{"LongestInChinese", repeat("码", 4096), "1", repeat("码", 4096), true, true},
        SavedCase{"ChineseTooLong", repeat("码", 4097), "1", "", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A code file of absurd size is neither read into memory nor taken as the code.
TEST_F(StateDir, FiftyMegabyteCodeCountsAsNone) {
  {
    std::FILE* f = std::fopen(base::UUID_FILE.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string piece(1 << 20, 'c');
    for (int i = 0; i < 50; ++i)
      ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), f), piece.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  write_file(base::AUTO_LOGIN_FILE, "1", 0644);
  const login::SavedLogin saved = login::read_saved_login();
  EXPECT_EQ(saved.saved_uuid, "");
  EXPECT_EQ(saved.problem, login::SavedCodeProblem::too_long);
  EXPECT_TRUE(saved.auto_login_enabled);
  EXPECT_FALSE(login::auto_login_applies(saved));
}

struct BadCase {
  const char* name;
  void (*make)();
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class UnreadableState : public StateDir, public ::testing::WithParamInterface<BadCase> {};

// Run in a child that, when the test runs as root, first becomes an ordinary user, so that
// permission bits stop reads as they would for the desktop user. Exit 0: the read ended
// with a reason naming the state directory; 1: it was accepted; 2: anything else.
TEST_P(UnreadableState, EndsTheStartWithAReason) {
  constexpr uid_t NOBODY = 65534;
  if (geteuid() == 0) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path))
      ASSERT_EQ(::lchown(entry.path().c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chown(home.path.c_str(), NOBODY, NOBODY), 0);
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0))
      _exit(2);
    GetParam().make();
    try {
      login::read_saved_login();
      _exit(1);
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "reason: %s\n", e.what());
      _exit(std::string(e.what()).find(base::CONFIG_DIR) != std::string::npos ? 0 : 2);
    }
    _exit(2);
  }
  int raw = 0;
  ASSERT_EQ(waitpid(pid, &raw, 0), pid);
  ::chmod(base::CONFIG_DIR.c_str(), 0755);  // let the temporary directory go
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << (WEXITSTATUS(raw) == 1 ? "accepted" : "no clear reason");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableState,
    ::testing::Values(
        BadCase{"CodeNotUtf8",
                [] {
                  write_file(base::UUID_FILE,
                             "abc\xff\xfe"
                             "def",
                             0600);
                }},
        BadCase{"CodeTruncatedSequence",
                [] { write_file(base::UUID_FILE, "abcdef\xe8\xae", 0600); }},
        BadCase{"CodeIsDirectory", [] { std::filesystem::create_directory(base::UUID_FILE); }},
        BadCase{"CodeUnreadable", [] { write_file(base::UUID_FILE, "abcdef", 0000); }},
        BadCase{"DirectoryNotSearchable",
                [] {
                  write_file(base::AUTO_LOGIN_FILE, "1", 0644);
                  ::chmod(base::CONFIG_DIR.c_str(), 0600);
                }}),
    [](const auto& info) { return std::string(info.param.name); });

// U+00A0 no-break, U+3000 ideographic and U+2003 em space.
const std::string NBSP = "\u00a0";
const std::string IDEO = "\u3000";
const std::string EM = "\u2003";

// The saved code is read through the same trim: a code padded with the spaces an input method
// or a web page leaves is used trimmed, and the 6-character bound applies to what remains.
struct SavedPadded : StateDir {
  void SetUp() override {
    StateDir::SetUp();
    write_file(base::AUTO_LOGIN_FILE, "1", 0644);
  }
};

TEST_F(SavedPadded, SixCharactersApplyAndFiveDoNot) {
  const struct {
    std::string content;
    std::string saved;
    bool applies;
  } cases[] = {
      {IDEO + NBSP + "abcdef" + IDEO + "\n", "abcdef", true},
      {IDEO + "abcde" + NBSP + NBSP, "abcde", false},
      {EM + IDEO + NBSP, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(base::UUID_FILE, c.content, 0600);
    const login::SavedLogin saved = login::read_saved_login();
    EXPECT_EQ(saved.saved_uuid, c.saved);
    EXPECT_EQ(login::auto_login_applies(saved), c.applies);
  }
}

}  // namespace
