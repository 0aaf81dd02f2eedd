// The program path: the first command-line word made absolute against the working
// directory and normalised lexically, with symbolic links left as they are.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/program.h"
#include "tests/support/support.h"

namespace {

struct PathCase {
  const char* first_word;
  const char* expected;  // relative expectations are joined to the working directory
};

class ProgramPath : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd = std::filesystem::current_path();
    std::filesystem::create_directories(dir.path + "/work/sub");
    std::filesystem::create_directories(dir.path + "/real");
    std::filesystem::create_symlink(dir.path + "/real", dir.path + "/work/link");
    std::filesystem::current_path(dir.path + "/work");
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd);
    base::command_line.clear();
  }
  test_support::TempDir dir;
  std::filesystem::path old_cwd;
};

TEST_F(ProgramPath, AbsoluteAndLexicallyNormal) {
  const std::string cwd = dir.path + "/work";
  const std::vector<PathCase> cases = {
      {"/usr/lib/verarovuv/verarovuv", "/usr/lib/verarovuv/verarovuv"},
      {"//usr//lib/./verarovuv", "/usr/lib/verarovuv"},
      {"/usr/lib/x/../verarovuv", "/usr/lib/verarovuv"},
      {"verarovuv", "<cwd>/verarovuv"},
      {"./verarovuv", "<cwd>/verarovuv"},
      {"sub//./verarovuv", "<cwd>/sub/verarovuv"},
      {"../verarovuv", "<tmp>/verarovuv"},
      {"sub/../sub/verarovuv", "<cwd>/sub/verarovuv"},
      // ".." after a link is removed by name, not by following the link
      {"link/../verarovuv", "<cwd>/verarovuv"},
      {"link/verarovuv", "<cwd>/link/verarovuv"},
      {"my dir/$x/verarovuv", "<cwd>/my dir/$x/verarovuv"},
  };
  for (const auto& c : cases) {
    base::command_line = {c.first_word, "1"};
    std::string want = c.expected;
    if (want.rfind("<cwd>", 0) == 0) want = cwd + want.substr(5);
    if (want.rfind("<tmp>", 0) == 0) want = dir.path + want.substr(5);
    EXPECT_EQ(base::program_path(), want) << c.first_word;
  }
}

TEST_F(ProgramPath, KeepsTheLinkInsteadOfItsTarget) {
  base::command_line = {"link/verarovuv"};
  const std::string got = base::program_path();
  EXPECT_EQ(got, dir.path + "/work/link/verarovuv");
  EXPECT_EQ(got.find("/real/"), std::string::npos);
}

}  // namespace
