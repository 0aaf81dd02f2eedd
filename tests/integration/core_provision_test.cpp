// Placing the core and its rule data in the state directory: when the core is copied, the
// rule data copied once, and the copy through a temporary file renamed into place.
#include <fcntl.h>
#include <sys/stat.h>

#include "tests/integration/core_support.h"

namespace {

using namespace core_test;
namespace fs = std::filesystem;

struct ProvisionCase {
  const char* name;
  const char* source;  // content of "xray" in the resource directory; nullptr: missing
  const char* target;  // content of the state directory's "xray" beforehand; nullptr: missing
  int target_mode;
  const char* expected;  // content afterwards; nullptr: still missing
  int expected_mode;
};

// A state directory, the paths pointing into it, and a resource directory to provision from.
class StateAndResources {
 protected:
  StateAndResources() {
    base::set_paths(home.path);
    fs::create_directories(base::CONFIG_DIR);
  }
  test_support::TempDir home, res;
};

class Provisioning : public ::testing::TestWithParam<ProvisionCase>, public StateAndResources {};
class ProvisioningFiles : public ::testing::Test, public StateAndResources {};

TEST_P(Provisioning, CopiesTheCoreOnlyWhenMissingOrOfAnotherSize) {
  const ProvisionCase& c = GetParam();
  if (c.source) write_file(res / "xray", c.source, 0750);
  if (c.target) write_file(base::XRAY_BIN, c.target, c.target_mode);
  core::ensure_xray_binary(res.path);
  if (c.expected) {
    EXPECT_EQ(read_file(base::XRAY_BIN), c.expected);
    EXPECT_EQ(file_mode(base::XRAY_BIN), c.expected_mode);
  } else {
    EXPECT_FALSE(file_exists(base::XRAY_BIN));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Provisioning,
    ::testing::Values(
        // A copy takes the source's permission bits.
        ProvisionCase{"Missing", "new core", nullptr, 0, "new core", 0750},
        ProvisionCase{"OtherSize", "new core, longer", "old core", 0600, "new core, longer", 0750},
        // Same size, other bytes: no copy, but the owner-execute bit is added.
        ProvisionCase{"SameSize", "new core", "old core", 0644, "old core", 0744},
        ProvisionCase{"NoSource", nullptr, "old core", 0600, "old core", 0700},
        ProvisionCase{"NeitherExists", nullptr, nullptr, 0, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProvisioningFiles, RuleDataCopiedOnceAndNeverRefreshed) {
  write_file(res / "geoip.dat", "ip rules v1", 0640);
  write_file(res / "geosite.dat", "site rules v1", 0640);
  write_file(state_file("geosite.dat"), "site rules kept", 0600);
  core::ensure_xray_binary(res.path);
  EXPECT_EQ(read_file(state_file("geoip.dat")), "ip rules v1");
  EXPECT_EQ(file_mode(state_file("geoip.dat")), 0640);
  EXPECT_EQ(read_file(state_file("geosite.dat")), "site rules kept");

  write_file(res / "geoip.dat", "ip rules v2, another size", 0640);
  core::ensure_xray_binary(res.path);
  EXPECT_EQ(read_file(state_file("geoip.dat")), "ip rules v1");

  fs::remove(res / "geosite.dat");
  fs::remove(state_file("geosite.dat"));
  core::ensure_xray_binary(res.path);  // a missing source is no failure
  EXPECT_FALSE(file_exists(state_file("geosite.dat")));
}

// An empty rule data file is what an interrupted copy of an older build left behind.
TEST_F(ProvisioningFiles, EmptyRuleDataFileCountsAsMissing) {
  write_file(res / "geoip.dat", "ip rules", 0640);
  write_file(res / "geosite.dat", "site rules", 0640);
  write_file(state_file("geoip.dat"), "", 0600);
  write_file(state_file("geosite.dat"), "site rules kept", 0600);
  core::ensure_xray_binary(res.path);
  EXPECT_EQ(read_file(state_file("geoip.dat")), "ip rules");
  EXPECT_EQ(file_mode(state_file("geoip.dat")), 0640);
  EXPECT_EQ(read_file(state_file("geosite.dat")), "site rules kept");
  for (const char* name :
       {".verarovuv_new.xray", ".verarovuv_new.geoip.dat", ".verarovuv_new.geosite.dat"})
    EXPECT_FALSE(file_exists(state_file(name))) << name;
}

// The copy goes through a temporary file renamed into place: one left by a crash is
// overwritten, and a core being run keeps running from its old file.
TEST_F(ProvisioningFiles, CoreReplacedThroughATemporaryFile) {
  write_file(res / "xray", "new core, longer", 0750);
  write_file(base::XRAY_BIN, "old core", 0700);
  write_file(state_file(".verarovuv_new.xray"), "left by a crash, much longer than the new core",
             0600);
  const int old_fd = ::open(base::XRAY_BIN.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);
  core::ensure_xray_binary(res.path);
  EXPECT_EQ(read_file(base::XRAY_BIN), "new core, longer");
  EXPECT_EQ(file_mode(base::XRAY_BIN), 0750);
  EXPECT_FALSE(file_exists(state_file(".verarovuv_new.xray")));
  char buf[16] = {};
  EXPECT_EQ(::pread(old_fd, buf, sizeof buf, 0), 8);  // the old file itself was not rewritten
  EXPECT_EQ(std::string(buf), "old core");
  ::close(old_fd);
}

}  // namespace
