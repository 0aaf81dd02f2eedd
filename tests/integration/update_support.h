// The update's pieces under test, without a display: a local HTTPS server with the test CA
// (UPDATE_PORT, the test build's VERSION_URL and UPDATE_URL) serving a build signed with the
// test build's key, the boxes recorded instead of shown, and the downloads left in /tmp.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/support/support.h"
#include "update/offer.h"

namespace update_test {

using nlohmann::json;
using test_support::FakeService;
using test_support::read_file;
using test_support::run_capture;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

inline constexpr int UPDATE_PORT =
    18443;  // where the test build's VERSION_URL and UPDATE_URL point
inline const char* VERSION_PATH = "/cn/linux/version.json";
inline const char* PROGRAM_PATH = "/cn/linux/verarovuv_linux";
inline const char* SIG_PATH = "/cn/linux/verarovuv_linux.minisig";

// Only an unset variable falls back to the directory beside the build's bin directory; a value
// that is set is used as it stands.
inline std::string key_dir() {
  const char* d = std::getenv("VERAROVUV_UPDATE_KEY_DIR");
  return d ? d : std::string(VERAROVUV_BIN_DIR) + "/../test-update-key";
}

// The rfind from position 0 is a prefix test, so any suffix after verarovuv_new counts and a name
// with something before it does not. The whole of /tmp is listed, including what earlier runs left
// there.
inline std::vector<std::string> downloads_left() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/tmp"))
    if (e.path().filename().string().rfind("verarovuv_new", 0) == 0) out.push_back(e.path());
  return out;
}

// What the boxes were asked to show.
struct Recorded {
  std::vector<std::pair<std::string, std::string>> asked, infos, errors;
  bool answer = false;
};

// The callbacks keep a reference to r, so r must outlive the installed boxes. The answer is read
// when the question comes, which lets a test change r.answer after this call.
inline void record_into(Recorded& r) {
  update::UpdateUi ui;
  ui.boxes.question = [&r](const std::string& t, const std::string& x) {
    r.asked.emplace_back(t, x);
    return r.answer;
  };
  ui.boxes.info = [&r](const std::string& t, const std::string& x) {
    r.infos.emplace_back(t, x);
    return true;
  };
  ui.boxes.error = [&r](const std::string& t, const std::string& x) {
    r.errors.emplace_back(t, x);
    return true;
  };
  update::set_update_ui(ui);
}

// Fixture that gives each test an old program, a signed new build and recorded boxes, with no
// server started: a test passes routes() to a FakeService itself.
class UpdateParts : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null value unsets the variable for the test's duration. An inherited proxy setting could
    // otherwise divert requests meant for 127.0.0.1.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY", "http_proxy"})
      env.emplace_back(name, nullptr);
    // Clears leftovers first, so that whatever downloads_left() finds later came after this point.
    for (const auto& f : downloads_left()) std::filesystem::remove(f);
    program = dir / "program-v1";
    write_file(program, std::string(30000, 'p'));
    // The new build is 70010 bytes against the old program's 30000, and shares no content with it,
    // so the two can't be confused. It must be on disk before sign() runs.
    write_file(dir / "sign-me", std::string(70000, 'n') + "new build\n");
    signature = sign(dir / "sign-me", "verarovuv 1.0.10");
    record_into(recorded);
  }
  // Replaces the callbacks while recorded still exists, since they refer to that member.
  void TearDown() override { update::set_update_ui({}); }

  static std::string sign(const std::string& file, const std::string& comment,
                          const std::string& key = key_dir() + "/minisign.key") {
    int status = -1;
    run_capture({"minisign", "-S", "-s", key, "-m", file, "-x", file + ".minisig", "-t", comment},
                &status);
    EXPECT_EQ(status, 0) << "minisign -S failed";
    return read_file(file + ".minisig");
  }

  // Needs the signature that SetUp made. Passing another version route changes the announcement
  // alone, while the program and its signature stay the same.
  json routes(const json& version = json{{"json", {{"version", "1.0.10"}}}}) const {
    return {{VERSION_PATH, version},
            {PROGRAM_PATH, {{"body_file", dir / "sign-me"}}},
            {SIG_PATH, {{"body", signature}}}};
  }

  static std::string url(const FakeService&, int port, const char* path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  std::list<ScopedEnv> env;  // never moved: each restores its variable when it goes
  TempDir dir;
  std::string program;
  std::string signature;
  Recorded recorded;
};

inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  // Directory order is unspecified, hence the sort before tests compare the list.
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace update_test
