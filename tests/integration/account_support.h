// The account lookup under test: a local HTTPS account server (ACCOUNT_PORT, the test build's
// account address), the lookup run on a worker as the program runs it, the region display
// recorded through the installed display function, and the real connect (the stand-in core,
// gsettings on a throwaway keyfile backend) counted by its success box.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/paths.h"
#include "connection/connection.h"
#include "core/provision.h"
#include "core/xray.h"
#include "service/region.h"
#include "tests/support/fake_service.h"
#include "tests/support/support.h"
#include "text/catalogue.h"

namespace account_test {

using nlohmann::json;
using test_support::FakeService;
using test_support::TempDir;

inline constexpr int ACCOUNT_PORT = 18443;  // the test build's account server address
// Quotes, a backslash and a non-ASCII letter: only a real JSON writer gets these right.
inline const std::string CODE = "ab\"c\\d\xc3\xa9-code-7";
inline const std::string LINK =
    "vless://5f1c0c5e-user-id@jj1.vpn.test:443?pbk=Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmF"
    "&sid=ab12&sni=jj1.vpn.test#tokyo";
inline const std::string LINK_USER_ID = "5f1c0c5e-user-id";
inline const std::string INITIAL_LABEL = "region label before the lookup";

// What the installed region display was last given: the label's text as the window shows it.
inline std::mutex shown_mutex;
inline std::string shown_text;

inline void show_label(const std::string& text) {
  std::lock_guard<std::mutex> lock(shown_mutex);
  shown_text = text;
}

inline std::string shown_label() {
  std::lock_guard<std::mutex> lock(shown_mutex);
  return shown_text;
}

struct Outcome {
  std::string out, err;
  bool finished = false;
};

// The lookup on a worker, as the program runs it, with the console captured.
inline Outcome lookup(const std::string& code,
                      std::chrono::seconds bound = std::chrono::seconds(60)) {
  Outcome o;
  std::atomic<bool> done{false};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::thread worker([&] {
    connection::lookup(code);
    done = true;
  });
  o.finished = test_support::wait_until([&] { return done.load(); }, bound);
  worker.join();  // the worker ends by itself; the bound above only decides the verdict
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

inline std::atomic<int> connects{0};

// The real connect runs (the stand-in core, gsettings on a throwaway keyfile backend); its
// success box counts a connect.
inline void install_connection() {
  static test_support::TempDir settings_home;
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CONFIG_HOME", settings_home.path.c_str(), 1);
  core::set_core_source(test_support::bin_dir());
  connection::set_windows({
      {},
      {.info =
           [](const std::string&, const std::string& text) {
             if (text == "vpn_setup_success") ++connects;
             return true;
           }},
      [] { return false; },
  });
}

// Leaves the connection as the next test expects it: disconnected, no core.
inline void reset_connection() {
  connection::pending_autostart = false;
  testing::internal::CaptureStdout();
  try {
    if (connection::connected()) connection::disconnect();
    core::manage_xray(core::CoreAction::stop);
  } catch (...) {
  }
  testing::internal::GetCapturedStdout();
}

class AccountLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new TempDir();
    base::set_paths(home->path);
    std::filesystem::create_directories(base::CONFIG_DIR);
    install_connection();
    text::lang_data = {
        {"current_region", "Current region"},
        {"messages",
         {{"region_jj", "Japan (Tokyo)"}, {"region_us", "US West (Oregon)"}, {"region_ca", ""}}}};
    service::set_region_display(show_label);
    server = new FakeService(ACCOUNT_PORT, "server");
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
    delete home;
    home = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server, nullptr) << "the account server did not start";
    std::filesystem::remove(base::CONFIG_FILE);
    show_label(INITIAL_LABEL);
    connection::pending_autostart = true;
    connects = 0;
    server->clear_log();
  }
  void TearDown() override { reset_connection(); }

  inline static TempDir* home = nullptr;
  inline static FakeService* server = nullptr;
};

inline json answer(const json& body, int status = 200) {
  return {{"/getuserinfo", {{"status", status}, {"json", body}}}};
}

// Servers other than the trusted one on the account address.
class AccountServerRejected : public ::testing::Test {
 protected:
  void SetUp() override {
    base::set_paths(home.path);
    std::filesystem::create_directories(base::CONFIG_DIR);
    install_connection();
    connection::pending_autostart = true;
    connects = 0;
  }
  void TearDown() override { reset_connection(); }
  void expect_nothing_changed(const Outcome& o) {
    EXPECT_TRUE(o.finished);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(test_support::file_exists(base::CONFIG_FILE));
    EXPECT_TRUE(connection::pending_autostart.load());
    EXPECT_EQ(connects.load(), 0);
  }
  TempDir home;
};

// The lookup worker run as the program runs it, with its standard output kept.
class LookupRetries : public AccountServerRejected {
 protected:
  // Runs the worker; returns whether it ended within the bound.
  bool run_worker(const std::function<void()>& meanwhile, std::chrono::seconds bound) {
    std::atomic<bool> done{false};
    testing::internal::CaptureStdout();
    std::thread worker([&] {
      connection::lookup_worker(CODE);
      done = true;
    });
    meanwhile();
    const bool ended = test_support::wait_until([&] { return done.load(); }, bound);
    if (!ended) connection::end_lookup_retries();  // let the worker go before the verdict
    worker.join();
    out = testing::internal::GetCapturedStdout();
    return ended;
  }
  std::string out;
};

}  // namespace account_test
