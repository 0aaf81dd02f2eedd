// The autostart entry: the Exec value's escaping (checked against hand-worked values and
// read back through GLib's key-file and shell parsers), and the files a tick or untick
// leaves behind in a throwaway home.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/program.h"
#include "desktop/autostart.h"
#include "tests/support/support.h"

namespace {

using test_support::file_exists;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

struct ExecCase {
  const char* name;
  std::string path;
  std::string exec;  // worked out by hand from the escaping rules
};

const std::vector<ExecCase> EXEC_CASES = {
    {"plain", "/usr/lib/verarovuv/verarovuv", "/usr/lib/verarovuv/verarovuv 1"},
    {"space", "/opt/my app/verarovuv", "\"/opt/my app/verarovuv\" 1"},
    {"dollar", "/opt/a$b/verarovuv", "\"/opt/a\\\\$b/verarovuv\" 1"},
    {"backslash", "/opt/a\\b/verarovuv", "\"/opt/a\\\\\\\\b/verarovuv\" 1"},
    {"percent_unquoted", "/opt/100%/verarovuv", "/opt/100%%/verarovuv 1"},
    {"percent_quoted", "/opt/a b%/verarovuv", "\"/opt/a b%%/verarovuv\" 1"},
    {"double_quote", "/opt/a\"b/verarovuv", "\"/opt/a\\\\\"b/verarovuv\" 1"},
    {"backtick", "/opt/a`b/verarovuv", "\"/opt/a\\\\`b/verarovuv\" 1"},
    {"single_quote", "/opt/it's/verarovuv", "\"/opt/it's/verarovuv\" 1"},
    {"tab", "/opt/a\tb/verarovuv", "\"/opt/a\\tb/verarovuv\" 1"},
    {"newline", "/opt/a\nb/verarovuv", "\"/opt/a\\nb/verarovuv\" 1"},
    {"carriage_return_only", "/opt/a\rb/verarovuv", "/opt/a\\rb/verarovuv 1"},
    {"semicolon_and_hash", "/opt/a;b#c/verarovuv", "\"/opt/a;b#c/verarovuv\" 1"},
};

class ExecValue : public ::testing::TestWithParam<ExecCase> {};

TEST_P(ExecValue, MatchesTheWorkedValue) {
  EXPECT_EQ(desktop::exec_value(GetParam().path), GetParam().exec);
}

// A desktop reads the line back as key-file string, then field codes, then command words:
// each step undone in turn must give the original path and the argument "1".
TEST_P(ExecValue, ReadsBackAsThePathAndOne) {
  const std::string entry = desktop::autostart_entry(GetParam().path);
  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(kf, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(kf);
  ASSERT_NE(exec, nullptr);
  std::string line(exec);
  g_free(exec);
  std::string unfielded;
  for (std::size_t i = 0; i < line.size(); ++i) {
    unfielded += line[i];
    if (line[i] == '%') {
      ASSERT_LT(i + 1, line.size());
      ASSERT_EQ(line[i + 1], '%') << "a lone percent sign is a field code";
      ++i;
    }
  }
  gint argc = 0;
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(unfielded.c_str(), &argc, &argv, nullptr)) << unfielded;
  ASSERT_EQ(argc, 2);
  EXPECT_EQ(argv[0], GetParam().path);
  EXPECT_STREQ(argv[1], "1");
  g_strfreev(argv);
}

INSTANTIATE_TEST_SUITE_P(Paths, ExecValue, ::testing::ValuesIn(EXEC_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AutostartEntry, IsExactlySixLinesEachEndingInNewline) {
  EXPECT_EQ(desktop::autostart_entry("/opt/my app/verarovuv"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Exec=\"/opt/my app/verarovuv\" 1\n"
            "Hidden=false\n"
            "X-GNOME-Autostart-enabled=true\n"
            "Name=VeraroVUV\n");
}

// A throwaway home with the state directory in place and a known program path.
class AutostartFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base::set_paths(home.path);
    std::filesystem::create_directories(base::CONFIG_DIR);
    base::command_line = {home.path + "/bin dir/verarovuv"};
    entry = home.path + "/.config/autostart/verarovuv.desktop";
  }
  TempDir home;
  std::string entry;
};

TEST_F(AutostartFiles, TickCreatesTheDirectoryTheEntryAndTheChoice) {
  ASSERT_FALSE(std::filesystem::exists(home.path + "/.config/autostart"));
  desktop::apply_autostart(true);
  EXPECT_EQ(desktop::autostart_entry_path(), entry);
  EXPECT_EQ(read_file(entry), desktop::autostart_entry(home.path + "/bin dir/verarovuv"));
  EXPECT_EQ(read_file(base::AUTOSTART_FILE), "1");
}

TEST_F(AutostartFiles, TickReplacesAnEntryTheUserEdited) {
  std::filesystem::create_directories(home.path + "/.config/autostart");
  write_file(entry, "[Desktop Entry]\nExec=/bin/false\nExtra=line\nmore\nlines\nhere\nand more\n");
  desktop::apply_autostart(true);
  EXPECT_EQ(read_file(entry), desktop::autostart_entry(base::program_path()));
}

TEST_F(AutostartFiles, UntickDeletesTheEntryAndKeepsTheDirectory) {
  desktop::apply_autostart(true);
  desktop::apply_autostart(false);
  EXPECT_FALSE(file_exists(entry));
  EXPECT_TRUE(std::filesystem::is_directory(home.path + "/.config/autostart"));
  EXPECT_EQ(read_file(base::AUTOSTART_FILE), "0");
}

TEST_F(AutostartFiles, UntickWithoutAnEntryWritesOnlyTheChoice) {
  write_file(base::AUTOSTART_FILE, "1");
  desktop::apply_autostart(false);
  EXPECT_FALSE(std::filesystem::exists(home.path + "/.config/autostart"));
  EXPECT_EQ(read_file(base::AUTOSTART_FILE), "0");
}

// The entry step fails: the failure reaches the caller and the choice file is untouched.
TEST_F(AutostartFiles, FailureBeforeTheChoiceLeavesItAsItWas) {
  write_file(home.path + "/.config/autostart", "a file in the way");
  write_file(base::AUTOSTART_FILE, "0");
  EXPECT_ANY_THROW(desktop::apply_autostart(true));
  EXPECT_EQ(read_file(base::AUTOSTART_FILE), "0");

  // An entry that cannot be deleted (a non-empty directory of that name) stops the untick.
  std::filesystem::remove(home.path + "/.config/autostart");
  std::filesystem::create_directories(entry + "/inside");
  write_file(base::AUTOSTART_FILE, "1");
  EXPECT_ANY_THROW(desktop::apply_autostart(false));
  EXPECT_EQ(read_file(base::AUTOSTART_FILE), "1");
}

TEST_F(AutostartFiles, ChoiceFileFailureIsThrown) {
  std::filesystem::remove(base::CONFIG_DIR);
  write_file(base::CONFIG_DIR, "a file where the state directory should be");
  EXPECT_ANY_THROW(desktop::apply_autostart(false));
}

}  // namespace
