// A core that will not start because of its files: connect's boxes name the first cause, the
// system's reason for the copy that failed or the last line the core wrote (its reason, on
// standard output as the real core gives it), after the fixed texts. The state directory is a small
// tmpfs in a mount namespace of this test's own (needs root), so that it can run full during the
// copy.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tests/integration/connection_support.h"

namespace {

using namespace connection_test;
namespace fs = std::filesystem;

// Writes into path until the file system is full (at most 64 MiB).
void fill(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string chunk(4096, 'f');
  for (int i = 0; i < 16384 && out; ++i) out.write(chunk.data(), chunk.size()), out.flush();
}

// What the core itself says when run by hand on the state directory as it is: the last line
// of its standard output and error (the real core gives its reason on standard output).
std::string core_says() {
  const std::string err =
      test_support::run_capture({"sh", "-c", "cd \"$2\" && \"$0\" run -c \"$1\" 2>&1",
                                 base::XRAY_BIN, base::CONFIG_FILE, base::CONFIG_DIR});
  std::string text = err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.find_last_of('\n') + 1);
}

struct CauseCase {
  const char* name;
  // Breaks the state directory; the core has not been placed yet.
  void (*arrange)(const std::string& home);
  // The boxes' texts, worked out once the state is broken; core_says() may be used.
  std::vector<std::string> (*expected)();
  const char* cause_names;  // a piece of the cause the boxes must name
};

void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

const CauseCase CASES[] = {
    {"StateDirectoryFullDuringTheCopy",
     [](const std::string&) { fill(base::CONFIG_DIR + "/filler"); },
     [] {
       return std::vector<std::string>{
           "Start Xray Failed: " + base::XRAY_BIN + ": " + std::strerror(ENOSPC),
           "Failed to start Xray core."};
     },
     "No space left on device"},
    {"ConfigurationIsADirectory",
     [](const std::string&) {
       fs::remove(base::CONFIG_FILE);
       fs::create_directory(base::CONFIG_FILE);
     },
     [] { return std::vector<std::string>{"Failed to start Xray core.\n" + core_says()}; },
     "Is a directory"},
    {"RuleDataLinkedToAnotherFile",
     [](const std::string& home) {
       test_support::write_file(home + "/notes.txt", "not rule data\n");
       fs::create_symlink(home + "/notes.txt", base::CONFIG_DIR + "/geosite.dat");
     },
     [] { return std::vector<std::string>{"Failed to start Xray core.\n" + core_says()}; },
     "geosite.dat"},
};

struct CoreCause : ConnectionFixture, ::testing::WithParamInterface<CauseCase> {
  bool mounted = false;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    // Room for the core and its rule data twice over (a sanitizer build's core is large);
    // the full case fills it up anyway.
    std::uintmax_t room = 1 << 20;
    for (const char* name : {"xray", "geoip.dat", "geosite.dat"})
      room += 2 * fs::file_size(test_support::bin_dir() + "/" + name);
    ASSERT_EQ(core_test::mount_small_state_directory(home.path, room), "");
    mounted = true;
    ConnectionFixture::SetUp();
    // The core's own box joins the connection's, in the order the user sees them.
    core::set_boxes({.error = [this](const std::string&, const std::string& text) {
      record("error", text);
      return true;
    }});
  }

  void TearDown() override {
    if (!mounted) return;
    ConnectionFixture::TearDown();
    umount2(base::CONFIG_DIR.c_str(), MNT_DETACH);
  }
};

TEST_P(CoreCause, TheBoxesNameTheFirstCause) {
  const CauseCase& c = GetParam();
  ASSERT_FALSE(fs::exists(base::XRAY_BIN));
  c.arrange(home.path);

  connection::connect();

  EXPECT_FALSE(connection::connected());
  std::vector<std::string> texts;
  for (const auto& [kind, text] : boxes_shown()) {
    EXPECT_EQ(kind, "error");
    texts.push_back(text);
  }
  EXPECT_EQ(texts, c.expected());
  EXPECT_NE(texts.front().find(c.cause_names), std::string::npos) << texts.front();
  EXPECT_EQ(proxy_mode(), "'none'");
  EXPECT_TRUE(core_test::live_cores().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreCause, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A core that says nothing before it ends, or only blank lines, leaves the fixed text alone.
using SilentCore = ConnectionFixture;

TEST_F(SilentCore, FixedTextWithoutACause) {
  test_support::TempDir broken;
  test_support::write_file(broken / "xray", "#!/bin/sh\necho\necho '  ' >&2\nexit 23\n", 0755);
  core::set_core_source(broken.path);
  connection::connect();
  EXPECT_EQ(
      boxes_shown(),
      (std::vector<std::pair<std::string, std::string>>{{"error", "Failed to start Xray core."}}));
}

}  // namespace
