// The desktop proxy switch against the real gsettings tool (keyfile backend in a throwaway
// config home), its behaviour when the tool is missing, and that two callers' switching
// sequences never interleave.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/proxy.h"
#include "tests/support/support.h"

namespace {

using test_support::gsettings_get;
using test_support::gsettings_set;
using test_support::ScopedEnv;
using test_support::TempDir;

// Each test gets its own settings store, so no earlier value leaks in.
struct DesktopProxy : ::testing::Test {
  TempDir config_home;
  ScopedEnv backend{"GSETTINGS_BACKEND", "keyfile"};
  ScopedEnv xdg{"XDG_CONFIG_HOME", config_home.path.c_str()};
};

struct Expected {
  const char* schema;
  const char* key;
  const char* value;  // as "gsettings get" prints it
};

const std::vector<Expected> SWITCHED_ON = {
    {"org.gnome.system.proxy", "mode", "'manual'"},
    {"org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
    {"org.gnome.system.proxy.http", "host", "'127.0.0.1'"},
    {"org.gnome.system.proxy.http", "port", "1080"},
    {"org.gnome.system.proxy.https", "host", "'127.0.0.1'"},
    {"org.gnome.system.proxy.https", "port", "1080"},
    {"org.gnome.system.proxy.socks", "host", "'127.0.0.1'"},
    {"org.gnome.system.proxy.socks", "port", "10809"},
};

void expect_switched_on_except_mode(const char* mode) {
  for (const auto& e : SWITCHED_ON) {
    const std::string want = std::string(e.key) == "mode" ? mode : e.value;
    EXPECT_EQ(gsettings_get(e.schema, e.key), want) << e.schema << " " << e.key;
  }
}

TEST_F(DesktopProxy, SwitchingOnOverwritesWhatTheUserHadSet) {
  gsettings_set("org.gnome.system.proxy", "mode", "auto");
  gsettings_set("org.gnome.system.proxy", "ignore-hosts", "['example.org']");
  gsettings_set("org.gnome.system.proxy.http", "host", "proxy.invalid");
  gsettings_set("org.gnome.system.proxy.http", "port", "3128");
  gsettings_set("org.gnome.system.proxy.https", "host", "proxy.invalid");
  gsettings_set("org.gnome.system.proxy.https", "port", "3129");
  gsettings_set("org.gnome.system.proxy.socks", "host", "socks.invalid");
  gsettings_set("org.gnome.system.proxy.socks", "port", "9050");

  desktop::set_linux_proxy(true);
  expect_switched_on_except_mode("'manual'");
}

TEST_F(DesktopProxy, SwitchingOffSetsModeNoneAndKeepsHostsPortsAndIgnoreList) {
  desktop::set_linux_proxy(true);
  desktop::set_linux_proxy(false);
  expect_switched_on_except_mode("'none'");
}

TEST_F(DesktopProxy, SwitchingOffWhenNeverOnStillSetsModeNone) {
  gsettings_set("org.gnome.system.proxy", "mode", "manual");
  gsettings_set("org.gnome.system.proxy.http", "port", "3128");
  desktop::set_linux_proxy(false);
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "port"), "3128");
}

TEST_F(DesktopProxy, MissingToolGivesExactlyOneErrorLinePerSwitch) {
  TempDir empty_dir;
  for (const bool enable : {true, false}) {
    SCOPED_TRACE(enable ? "on" : "off");
    std::string out, err;
    {
      ScopedEnv path("PATH", empty_dir.path.c_str());
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      desktop::set_linux_proxy(enable);
      out = testing::internal::GetCapturedStdout();
      err = testing::internal::GetCapturedStderr();
    }
    EXPECT_TRUE(err.empty()) << err;
    ASSERT_EQ(out.rfind("Proxy Error: ", 0), 0u) << out;
    EXPECT_GT(out.size(), std::string("Proxy Error: \n").size()) << "no reason given: " << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "not exactly one line: " << out;
  }
  // Nothing reached the settings store: the keyfile backend has not even created its file.
  EXPECT_FALSE(test_support::file_exists(config_home / "glib-2.0/settings/keyfile"));
}

// A stand-in tool that logs each call and dawdles a little, so that two unserialised
// sequences would almost surely interleave in the log.
TEST(DesktopProxySerialisation, TwoCallersNeverInterleaveTheirSteps) {
  TempDir dir;
  const std::string log = dir / "calls.log";
  test_support::write_file(dir / "gsettings",
                           "#!/bin/sh\n"
                           "printf '%s %s %s\\n' \"$2\" \"$3\" \"$4\" >> \"$FAKE_GSETTINGS_LOG\"\n"
                           "sleep 0.002\n",
                           0755);
  ScopedEnv path("PATH", (dir.path + ":/usr/bin:/bin").c_str());
  ScopedEnv log_env("FAKE_GSETTINGS_LOG", log.c_str());

  constexpr int ROUNDS = 8;
  auto caller = [](const std::string& port, const std::string& socks) {
    for (int i = 0; i < ROUNDS; ++i) {
      desktop::set_linux_proxy(true, "127.0.0.1", port, socks);
      desktop::set_linux_proxy(false);
    }
  };
  std::thread a(caller, "1111", "1112");
  std::thread b(caller, "2221", "2222");
  a.join();
  b.join();

  std::vector<std::string> lines;
  std::istringstream in(test_support::read_file(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  // The log must split into whole sequences: one "mode none" line for off, or the eight
  // switching-on lines carrying a single caller's ports.
  int on_blocks = 0, off_blocks = 0;
  std::size_t i = 0;
  while (i < lines.size()) {
    if (lines[i] == "org.gnome.system.proxy mode none") {
      ++off_blocks;
      ++i;
      continue;
    }
    ASSERT_LE(i + 8, lines.size()) << "sequence cut short at line " << i;
    const std::string http_port = lines[i + 2].substr(lines[i + 2].rfind(' ') + 1);
    ASSERT_TRUE(http_port == "1111" || http_port == "2221") << lines[i + 2];
    const std::string socks_port = http_port == "1111" ? "1112" : "2222";
    const std::vector<std::string> want = {
        "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']",
        "org.gnome.system.proxy.http host 127.0.0.1",
        "org.gnome.system.proxy.http port " + http_port,
        "org.gnome.system.proxy.https host 127.0.0.1",
        "org.gnome.system.proxy.https port " + http_port,
        "org.gnome.system.proxy.socks host 127.0.0.1",
        "org.gnome.system.proxy.socks port " + socks_port,
        "org.gnome.system.proxy mode manual",
    };
    for (std::size_t k = 0; k < want.size(); ++k)
      ASSERT_EQ(lines[i + k], want[k]) << "interleaved at line " << i + k;
    ++on_blocks;
    i += 8;
  }
  EXPECT_EQ(on_blocks, 2 * ROUNDS);
  EXPECT_EQ(off_blocks, 2 * ROUNDS);
}

// The outcome the caller sees: which steps ran but failed, and whether the tool could be
// run at all. A stand-in tool fails the steps whose key is listed in FAIL_KEYS.
struct OutcomeCase {
  const char* name;
  bool enable;
  const char* fail_keys;  // space-separated keys whose "set" exits 1
  std::vector<std::string> failed;
};

class SwitchOutcomes : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(SwitchOutcomes, NamesEveryStepThatExitedNonZeroAndGoesOn) {
  const OutcomeCase& c = GetParam();
  TempDir dir;
  const std::string log = dir / "calls.log";
  test_support::write_file(dir / "gsettings",
                           "#!/bin/sh\n"
                           "echo \"$3\" >> \"$FAKE_GSETTINGS_LOG\"\n"
                           "for k in $FAIL_KEYS; do [ \"$k\" = \"$3\" ] && exit 1; done\n"
                           "exit 0\n",
                           0755);
  ScopedEnv path("PATH", (dir.path + ":/usr/bin:/bin").c_str());
  ScopedEnv log_env("FAKE_GSETTINGS_LOG", log.c_str());
  ScopedEnv fail("FAIL_KEYS", c.fail_keys);

  testing::internal::CaptureStdout();
  const desktop::SwitchOutcome outcome = desktop::set_linux_proxy(c.enable);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no "Proxy Error: " line
  EXPECT_EQ(outcome.run_error, "");
  ASSERT_EQ(outcome.failed_steps.size(), c.failed.size());
  for (std::size_t k = 0; k < c.failed.size(); ++k) {
    EXPECT_EQ(outcome.failed_steps[k].rfind(c.failed[k] + ": ", 0), 0u) << outcome.failed_steps[k];
    EXPECT_EQ(outcome.failed_steps[k].back(), '1') << "no exit status named";
  }
  // A failed step does not stop the sequence.
  const std::string calls = test_support::read_file(log);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), c.enable ? 8 : 1) << calls;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchOutcomes,
    ::testing::Values(
        OutcomeCase{"AllOnSucceed", true, "", {}},
        OutcomeCase{"OneOnFails",
                    true,
                    "host",
                    {"gsettings set org.gnome.system.proxy.http host 127.0.0.1",
                     "gsettings set org.gnome.system.proxy.https host 127.0.0.1",
                     "gsettings set org.gnome.system.proxy.socks host 127.0.0.1"}},
        OutcomeCase{
            "ModeFails", true, "mode", {"gsettings set org.gnome.system.proxy mode manual"}},
        OutcomeCase{"OffFails", false, "mode", {"gsettings set org.gnome.system.proxy mode none"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DesktopProxy, RealToolReportsNoFailureAndAMissingToolItsRunError) {
  const desktop::SwitchOutcome on = desktop::set_linux_proxy(true);
  EXPECT_TRUE(on.failed_steps.empty());
  EXPECT_EQ(on.run_error, "");
  EXPECT_TRUE(on.ok());
  TempDir empty_dir;
  ScopedEnv path("PATH", empty_dir.path.c_str());
  testing::internal::CaptureStdout();
  const desktop::SwitchOutcome missing = desktop::set_linux_proxy(true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Proxy Error: " + missing.run_error + "\n");
  EXPECT_NE(missing.run_error, "");
  EXPECT_TRUE(missing.failed_steps.empty());
  EXPECT_FALSE(missing.ok());
}

// A tool that is missing, fails or hangs: the outcome is not ok and says why, each step that
// was started is gone afterwards, and a hanging step is the last one tried. The stand-in
// records its process id, then does what the case says.
struct UnusableCase {
  const char* name;
  bool enable;
  const char* behaviour;  // shell text after the id is recorded; nullptr: no tool on PATH
  std::vector<std::string> failures;  // exactly, in order; "" stands for the run error
  int steps_started;
};

class UnusableTool : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableTool, OutcomeNotOkWithTheReasonAndNothingLeftRunning) {
  const UnusableCase& c = GetParam();
  TempDir dir;
  const std::string pids = dir / "pids";
  if (c.behaviour)
    test_support::write_file(
        dir / "gsettings",
        "#!/bin/sh\necho $$ >> \"$FAKE_GSETTINGS_PIDS\"\n" + std::string(c.behaviour) + "\n", 0755);
  // Without a stand-in only the empty directory is searched: no gsettings at all.
  ScopedEnv path("PATH", c.behaviour ? (dir.path + ":/usr/bin:/bin").c_str() : dir.path.c_str());
  ScopedEnv pid_env("FAKE_GSETTINGS_PIDS", pids.c_str());

  testing::internal::CaptureStdout();
  const desktop::SwitchOutcome outcome = desktop::set_linux_proxy(
      c.enable, "127.0.0.1", "1080", "10809", std::chrono::milliseconds(300));
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_FALSE(outcome.ok());
  std::vector<std::string> want = c.failures;
  for (std::string& w : want)
    if (w.empty()) w = outcome.run_error;
  EXPECT_EQ(outcome.failures(), want);
  if (c.behaviour) {
    EXPECT_EQ(outcome.run_error, "");
    EXPECT_EQ(out, "");
  } else {
    // The reason names the tool, and the console has its one line.
    EXPECT_NE(outcome.run_error.find("gsettings"), std::string::npos) << outcome.run_error;
    EXPECT_EQ(out, "Proxy Error: " + outcome.run_error + "\n");
  }

  std::vector<pid_t> started;
  if (test_support::file_exists(pids)) {
    std::istringstream in(test_support::read_file(pids));
    for (pid_t pid; in >> pid;) started.push_back(pid);
  }
  EXPECT_EQ(static_cast<int>(started.size()), c.steps_started);
  for (const pid_t pid : started)
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "step " << pid << " still there";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableTool,
    ::testing::Values(
        UnusableCase{"MissingOn", true, nullptr, {""}, 0},
        UnusableCase{"MissingOff", false, nullptr, {""}, 0},
        UnusableCase{"FailingOff",
                     false,
                     "exit 1",
                     {"gsettings set org.gnome.system.proxy mode none: exited with status 1"},
                     1},
        UnusableCase{
            "FailingOn",
            true,
            "[ \"$3\" = port ] && exit 1; exit 0",
            {"gsettings set org.gnome.system.proxy.http port 1080: exited with status 1",
             "gsettings set org.gnome.system.proxy.https port 1080: exited with status 1",
             "gsettings set org.gnome.system.proxy.socks port 10809: exited with status 1"},
            8},
        UnusableCase{"HangingOff",
                     false,
                     "exec sleep 60",
                     {"gsettings set org.gnome.system.proxy mode none: stopped after no answer "
                      "within 300 ms"},
                     1},
        // The first step hangs: the rest are not tried, so the mode is never set.
        UnusableCase{"HangingOn",
                     true,
                     "exec sleep 60",
                     {"gsettings set org.gnome.system.proxy ignore-hosts ['localhost', "
                      "'127.0.0.0/8', '::1']: stopped after no answer within 300 ms"},
                     1},
        // A later step hangs: the steps before it count as done.
        UnusableCase{"HangingAtTheSocksHost",
                     true,
                     "[ \"$2.$3\" = org.gnome.system.proxy.socks.host ] && exec sleep 60; exit 0",
                     {"gsettings set org.gnome.system.proxy.socks host 127.0.0.1: stopped after "
                      "no answer within 300 ms"},
                     6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
