// The program path: a first word with a "/" made absolute against the working directory and
// normalised lexically, links left as they are; a bare name found along PATH as the shell
// found it, trusted only when it is the running file; the running file itself whenever the
// start cannot be retraced (no working directory, nothing or another file on PATH).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/program.h"
#include "tests/support/support.h"

namespace {

using base::Candidate;

// The scratch directory's name is known only at run time, so expected may start with the marker
// <cwd> or <tmp>; the test swaps it for the real path before comparing.
struct PathCase {
  const char* first_word;
  const char* expected;  // relative expectations are joined to the working directory
};

// Each test gets its own tree and runs inside its work directory, where link points at the sibling
// directory real. The working directory and base::command_line belong to the whole process, so
// TearDown has to put both back or later tests would start from them.
class ProgramPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the move, as a test may delete the directory it stands in and could not ask for
    // the path afterwards.
    old_cwd = std::filesystem::current_path();
    std::filesystem::create_directories(dir.path + "/work/sub");
    std::filesystem::create_directories(dir.path + "/real");
    std::filesystem::create_symlink(dir.path + "/real", dir.path + "/work/link");
    std::filesystem::current_path(dir.path + "/work");
  }
  void TearDown() override {
    // Runs before dir is destroyed, so the process has left the tree by the time TempDir removes
    // it.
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
      {"./verarovuv", "<cwd>/verarovuv"},
      {"sub//./verarovuv", "<cwd>/sub/verarovuv"},
      {"../verarovuv", "<tmp>/verarovuv"},
      {"sub/../sub/verarovuv", "<cwd>/sub/verarovuv"},
      // ".." after a link is removed by name, not by following the link
      {"link/../verarovuv", "<cwd>/verarovuv"},
      {"link/verarovuv", "<cwd>/link/verarovuv"},
      {"my dir/$x/verarovuv", "<cwd>/my dir/$x/verarovuv"},
  };
  // The fixture creates no file called verarovuv in the tree, so these rows also show that a first
  // word with a slash is answered without looking for it on disk.
  for (const auto& c : cases) {
    base::command_line = {c.first_word, "1"};
    std::string want = c.expected;
    // Both markers are five characters long, hence substr(5): "<cwd>/sub/verarovuv" becomes the
    // work directory followed by "/sub/verarovuv". The <tmp> row is the one whose ".." climbs out
    // of work.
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

// The rule over plain values: a made-up file system of candidates.
TEST(ChooseProgramPath, Table) {
  const std::string self = "/opt/lib/verarovuv/verarovuv";  // what /proc/self/exe names
  // Keys are in normal form and looked up as exact strings. The entry "/home/u//.local/bin/"
  // therefore finds its file only if the chooser normalises the joined path before classifying it.
  const std::map<std::string, Candidate> disk = {
      {"/home/u/.local/bin/verarovuv", Candidate::running_file},  // a link to self
      {"/opt/lib/verarovuv/verarovuv", Candidate::running_file},
      {"/usr/bin/verarovuv", Candidate::other_file},
      {"/home/u/work/verarovuv", Candidate::running_file},
      {"/home/u/work/tools/verarovuv", Candidate::running_file},
  };
  // Takes the place of the disk check. Absent lets the search go on to the next entry, while
  // other_file ends it with self, even if a later entry holds the running file.
  auto classify = [&](const std::string& p) {
    const auto it = disk.find(p);
    return it == disk.end() ? Candidate::absent : it->second;
  };
  const std::optional<std::string> cwd = "/home/u/work";
  const std::optional<std::string> no_cwd;
  struct Case {
    const char* name;
    const char* first_word;
    // Unset and empty differ: nullopt has nothing to search and gives self, while "" counts as one
    // empty entry, meaning the working directory, and gives /home/u/work/verarovuv.
    std::optional<std::string> path_value;
    // With nullopt, relative and empty entries cannot be resolved and are skipped: "tools::" holds
    // three of them, so nothing is left and self is the answer.
    std::optional<std::string> working_dir;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"found on PATH: the path searched, link kept", "verarovuv",
       "/usr/local/bin:/home/u/.local/bin:/usr/bin", cwd, "/home/u/.local/bin/verarovuv"},
      {"repeated separators in a PATH entry", "verarovuv", "/home/u//.local/bin/", cwd,
       "/home/u/.local/bin/verarovuv"},
      {"the first match wins although a later one is the running file too", "verarovuv",
       "/opt/lib/verarovuv:/home/u/.local/bin", cwd, self},
      {"first match is another file: the running file", "verarovuv", "/usr/bin:/home/u/.local/bin",
       cwd, self},
      {"nothing on PATH", "verarovuv", "/usr/local/bin:/bin", cwd, self},
      {"no PATH at all", "verarovuv", std::nullopt, cwd, self},
      {"empty PATH", "verarovuv", "", cwd, "/home/u/work/verarovuv"},
      {"an empty entry is the working directory", "verarovuv", "/bin::/usr/bin", cwd,
       "/home/u/work/verarovuv"},
      {"a relative entry, against the working directory", "verarovuv", "tools:/usr/bin", cwd,
       "/home/u/work/tools/verarovuv"},
      {"a relative entry without a working directory is passed over", "verarovuv",
       "tools:/home/u/.local/bin", no_cwd, "/home/u/.local/bin/verarovuv"},
      {"only relative entries and no working directory", "verarovuv", "tools::", no_cwd, self},
      {"a slash: made absolute, PATH not searched", "./verarovuv", "/home/u/.local/bin", cwd,
       "/home/u/work/verarovuv"},
      {"a slash, not checked against the running file", "../other/verarovuv", "", cwd,
       "/home/u/other/verarovuv"},
      {"a slash without a working directory", "../x/verarovuv", "/usr/bin", no_cwd, self},
      {"absolute without a working directory", "/usr/bin/../bin/verarovuv", "", no_cwd,
       "/usr/bin/verarovuv"},
      {"no first word", "", "/home/u/.local/bin", cwd, self},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::choose_program_path(c.first_word, c.path_value, c.working_dir, classify, self),
              c.expected)
        << c.name;
  }
}

// The real wrapper: this test's own executable stands in for the program.
TEST_F(ProgramPath, BareNameIsFoundOnPathAndCheckedAgainstTheRunningFile) {
  const std::string self = base::executable_path();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(base::is_running_file(self));
  std::filesystem::create_directories(dir.path + "/bin");
  std::filesystem::create_directories(dir.path + "/other");
  // The link's path differs from self, so the check has to compare the files behind the paths
  // rather than the paths.
  std::filesystem::create_symlink(self, dir.path + "/bin/verarovuv");
  test_support::write_file(dir.path + "/other/verarovuv", "#!/bin/sh\n", 0755);
  test_support::write_file(dir.path + "/real/verarovuv", "not executable", 0644);
  struct Case {
    std::string path_value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {dir.path + "/bin:/usr/bin", dir.path + "/bin/verarovuv"},
      // not executable: the shell looks further
      {dir.path + "/real:" + dir.path + "/bin", dir.path + "/bin/verarovuv"},
      {dir.path + "/other:" + dir.path + "/bin", self},
      {dir.path + "/sub", self},
  };
  base::command_line = {"verarovuv", "1"};
  for (const Case& c : cases) {
    test_support::ScopedEnv path("PATH", c.path_value.c_str());
    const std::string got = base::program_path();
    EXPECT_EQ(got, c.expected) << c.path_value;
    EXPECT_TRUE(base::is_running_file(got)) << got;
  }
  EXPECT_FALSE(base::is_running_file(dir.path + "/other/verarovuv"));
  EXPECT_FALSE(base::is_running_file(dir.path + "/nothing"));
}

TEST_F(ProgramPath, WorkingDirectoryThatIsGoneGivesTheRunningFile) {
  const std::string gone = dir.path + "/gone";
  std::filesystem::create_directories(gone);
  // Entered first and removed afterwards: Linux lets an empty directory go while a process still
  // stands in it, and from then on getcwd fails.
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  char buffer[4096];
  ASSERT_EQ(::getcwd(buffer, sizeof buffer), nullptr) << "the working directory is still readable";
  for (const char* first : {"../gone/verarovuv", "verarovuv"}) {
    base::command_line = {first};
    // An empty entry and ".", both relative to the directory that is gone, so the search has no
    // usable entry.
    test_support::ScopedEnv path("PATH", ":.");
    std::string got;
    // std::filesystem::current_path() throws in this state; program_path has to absorb such an
    // error and fall back to the executable.
    EXPECT_NO_THROW(got = base::program_path()) << first;
    EXPECT_EQ(got, base::executable_path()) << first;
  }
}

}  // namespace
