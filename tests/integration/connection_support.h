// The connection under test: the real stand-in core (from core_support.h), the real
// gsettings tool on the keyfile backend in a throwaway settings home, and the boxes the
// sequences ask for recorded instead of shown.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection/connection.h"
#include "tests/integration/core_support.h"
#include "tests/support/support.h"

namespace connection_test {

using core_test::GOOD_LINK;

// A gsettings on PATH before the real one: sleeps delay_s before each call, and exits 1
// without running the real tool when its arguments hold fail_on.
inline void write_fake_gsettings(const std::string& dir, const std::string& delay_s,
                                 const std::string& fail_on) {
  test_support::write_file(dir + "/gsettings",
                           "#!/bin/sh\n"
                           "sleep " +
                               delay_s +
                               "\n"
                               "case \"$*\" in *'" +
                               fail_on +
                               "'*) exit 1 ;; esac\n"
                               "exec /usr/bin/gsettings \"$@\"\n",
                           0755);
}

struct ConnectionFixture : core_test::CoreFixture {
  test_support::TempDir settings_home;
  test_support::ScopedEnv backend{"GSETTINGS_BACKEND", "keyfile"};
  std::unique_ptr<test_support::ScopedEnv> xdg;
  std::mutex shown_mutex;
  std::vector<std::pair<std::string, std::string>> shown;  // (kind, text) of each box

  void SetUp() override {
    xdg = std::make_unique<test_support::ScopedEnv>("XDG_CONFIG_HOME", settings_home.path.c_str());
    CoreFixture::SetUp();
    connection::pending_autostart = false;
    connection::set_windows({
        {},
        {.info =
             [this](const std::string&, const std::string& text) {
               record("info", text);
               return true;
             },
         .error =
             [this](const std::string&, const std::string& text) {
               record("error", text);
               return true;
             }},
        [] { return false; },
    });
  }

  void TearDown() override {
    // Back to disconnected, as the next test expects to find the connection.
    try {
      if (connection::connected()) connection::disconnect();
    } catch (...) {
    }
    connection::pending_autostart = false;
    connection::set_windows({});
    CoreFixture::TearDown();
  }

  void record(const std::string& kind, const std::string& text) {
    std::lock_guard<std::mutex> lock(shown_mutex);
    shown.emplace_back(kind, text);
  }
  std::vector<std::pair<std::string, std::string>> boxes_shown() {
    std::lock_guard<std::mutex> lock(shown_mutex);
    return shown;
  }
  // Connects that went through: the success box, keyed as the catalogue-less build shows it.
  int connects() {
    const auto all = boxes_shown();
    return static_cast<int>(
        std::count(all.begin(), all.end(),
                   std::make_pair(std::string("info"), std::string("vpn_setup_success"))));
  }
  static std::string proxy_mode() {
    return test_support::gsettings_get("org.gnome.system.proxy", "mode");
  }
  // A configuration written as the lookup writes it, and the connection's reaction; what
  // it printed.
  static std::string write_config(const std::string& link) {
    testing::internal::CaptureStdout();
    if (core::parse_and_write_config(link)) connection::config_written();
    return testing::internal::GetCapturedStdout();
  }
};

}  // namespace connection_test
