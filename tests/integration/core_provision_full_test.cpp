// Provisioning into a state directory on a small file system that runs full: no empty or
// partial core or rule data file may be left under the real names, an old core stays whole,
// and once space is freed the next start places everything and the core serves. The state
// directory is a tmpfs mounted in a mount namespace of this test's own (needs root).
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>

#include "tests/integration/core_support.h"

namespace {

using namespace core_test;
using test_support::file_exists;
using test_support::read_file;
namespace fs = std::filesystem;

std::string state_file(const std::string& name) { return base::CONFIG_DIR + "/" + name; }

std::set<std::string> state_entries() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(base::CONFIG_DIR))
    names.insert(e.path().filename().string());
  return names;
}

// Writes into path until the file system is full (at most 64 MiB).
void fill(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string chunk(4096, 'f');
  for (int i = 0; i < 16384 && out; ++i) out.write(chunk.data(), chunk.size()), out.flush();
}

// What the state directory's file system has room for. Its size is worked out from the
// files it is to hold, which vary with the build (a sanitizer build's core is several times
// the size of a plain one).
enum class Room { Little, RuleData, OldCoreAndRuleData };

std::uintmax_t file_size_in(const std::string& name) {
  return fs::file_size(test_support::bin_dir() + "/" + name);
}

// Bytes of file system for these files: whole pages each, and one page for config.json.
std::uintmax_t pages_for(std::initializer_list<std::uintmax_t> sizes) {
  constexpr std::uintmax_t page = 4096;
  std::uintmax_t total = page;
  for (auto s : sizes) total += (s + page - 1) / page * page;
  return total;
}

// Room for what is named and for no core beside it: a core needs its whole size, and the
// slack above what is named is half a core at most.
std::uintmax_t tmpfs_size(Room room) {
  const auto core = file_size_in("xray");
  const auto geoip = file_size_in("geoip.dat"), geosite = file_size_in("geosite.dat");
  std::uintmax_t bytes = 1 << 20;  // Little: filled up by the test anyway
  if (room == Room::RuleData) bytes = pages_for({geoip, geosite}) + core / 2;
  if (room == Room::OldCoreAndRuleData) bytes = pages_for({core, geoip, geosite}) + core / 2;
  return bytes;
}

struct FullCase {
  const char* name;
  Room room;          // in the state directory's file system
  bool old_core;      // the state directory already holds a working core of another size
  bool fill_all;      // nothing at all fits
  bool rule_data_in;  // the rule data fits and is placed before space is freed
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

struct ProvisionFull : CoreFixture, ::testing::WithParamInterface<FullCase> {
  bool mounted = false;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    ASSERT_EQ(core_test::mount_small_state_directory(home.path, tmpfs_size(GetParam().room)), "");
    mounted = true;
    CoreFixture::SetUp();
  }

  void TearDown() override {
    if (!mounted) return;
    CoreFixture::TearDown();
    umount2(base::CONFIG_DIR.c_str(), MNT_DETACH);
  }
};

TEST_P(ProvisionFull, NoBrokenFileIsLeftAndTheNextStartWorksOnceSpaceIsFreed) {
  const FullCase& c = GetParam();
  const std::string standin = read_file(resources / "xray");
  if (c.old_core) {
    // The old core is the working stand-in; the resource directory brings a larger one.
    test_support::write_file(base::XRAY_BIN, standin, 0700);
    std::ofstream(resources / "xray", std::ios::binary | std::ios::app)
        << std::string(1 << 20, 'x');
  }
  if (c.fill_all) fill(state_file("filler"));

  core::ensure_xray_binary();

  std::set<std::string> want = {"config.json"};
  if (c.fill_all) want.insert("filler");
  if (c.old_core) want.insert("xray");
  if (c.rule_data_in) want.insert({"geoip.dat", "geosite.dat"});
  EXPECT_EQ(state_entries(), want);  // no partial file under any name
  if (c.old_core) {
    EXPECT_EQ(read_file(base::XRAY_BIN), standin) << "the old core was damaged";
  }
  if (c.rule_data_in) {
    for (const char* name : {"geoip.dat", "geosite.dat"})
      EXPECT_EQ(read_file(state_file(name)), read_file(resources / name));
  }

  // Space freed: the next start places what is missing or of another size, and serves.
  fs::remove(state_file("filler"));
  // Room for everything twice over: the new core is written beside the old before it
  // replaces it.
  const std::string room =
      "size=" + std::to_string(2 * pages_for({fs::file_size(resources / "xray"),
                                              fs::file_size(resources / "geoip.dat"),
                                              fs::file_size(resources / "geosite.dat")}));
  ASSERT_EQ(mount(nullptr, base::CONFIG_DIR.c_str(), nullptr, MS_REMOUNT, room.c_str()), 0)
      << std::strerror(errno);
  EXPECT_TRUE(core::manage_xray(core::CoreAction::start));
  EXPECT_TRUE(test_support::wait_until(listeners_answer, std::chrono::seconds(10)));
  EXPECT_EQ(read_file(base::XRAY_BIN), read_file(resources / "xray"));
  for (const char* name : {"geoip.dat", "geosite.dat"})
    EXPECT_EQ(read_file(state_file(name)), read_file(resources / name));
  EXPECT_TRUE(recorded_boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProvisionFull,
    ::testing::Values(FullCase{"NothingFits", Room::Little, false, true, false},
                      FullCase{"CoreDoesNotFit", Room::RuleData, false, false, true},
                      FullCase{"NewCoreDoesNotFitBesideTheOld", Room::OldCoreAndRuleData, true,
                               false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
