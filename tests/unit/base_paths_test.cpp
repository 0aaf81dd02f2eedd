// The state directory's paths: working them out creates nothing (a root start that keeps the
// user's HOME must leave nothing of root's there); creating the directory makes its parents
// and fails with the reason when a file is in the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/paths.h"
#include "tests/support/support.h"

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
namespace fs = std::filesystem;

TEST(StatePaths, WorkingThemOutCreatesNothingAndCreatingMakesTheParents) {
  TempDir scratch;
  const std::string home = scratch / "home";
  fs::create_directory(home);
  ScopedEnv env("HOME", home.c_str());

  base::init_paths();
  EXPECT_EQ(base::HOME_DIR, home);
  EXPECT_EQ(base::CONFIG_DIR, home + "/.config/verarovuv");
  EXPECT_EQ(base::UUID_FILE, home + "/.config/verarovuv/uuid.txt");
  EXPECT_TRUE(fs::is_empty(home)) << "not even ~/.config";

  base::create_state_directory();
  EXPECT_TRUE(fs::is_directory(base::CONFIG_DIR));
  base::create_state_directory();  // there already: nothing to do
  EXPECT_TRUE(fs::is_directory(base::CONFIG_DIR));
}

TEST(StatePaths, AFileInTheWayIsAnError) {
  TempDir scratch;
  const std::string home = scratch / "home";
  test_support::write_file(home + "/.config", "not a directory");
  ScopedEnv env("HOME", home.c_str());
  base::init_paths();
  try {
    base::create_state_directory();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(base::CONFIG_DIR), std::string::npos) << e.what();
  }
}

}  // namespace
