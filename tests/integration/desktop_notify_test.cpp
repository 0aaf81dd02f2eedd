// Desktop notifications against a real message bus (a private dbus-daemon) and a stand-in
// notification service: what the service receives, that a second notification replaces the
// first, and that a desktop without the service (no bus, nobody owning the name, a service
// that never answers) gets false back, no hang, and one console line for the whole process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.h"
#include "desktop/notify.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
using test_support::Child;
using test_support::ScopedEnv;
using test_support::TempDir;

const char APP_NAME[] = "Tarnel VPN";

std::string first_line(const std::string& path) {
  const std::string all = test_support::file_exists(path) ? test_support::read_file(path) : "";
  const auto end = all.find('\n');
  return end == std::string::npos ? "" : all.substr(0, end);
}

// A message bus of the test's own. Its configuration names no service directories, so no
// notification daemon installed on the machine can be started on demand behind the test.
struct PrivateBus {
  TempDir dir;
  std::unique_ptr<Child> daemon;
  std::string address;
  std::unique_ptr<ScopedEnv> env;

  PrivateBus() {
    test_support::write_file(dir / "bus.conf",
                             "<busconfig><type>session</type><listen>unix:dir=" + dir.path +
                                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                 "</busconfig>\n");
    daemon = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + dir / "bus.conf", "--nofork",
                                 "--print-address=1"},
        std::vector<std::string>{}, dir / "address", dir / "daemon.err");
    if (!test_support::wait_until([&] { return !first_line(dir / "address").empty(); }, 15s))
      throw std::runtime_error("dbus-daemon gave no address: " +
                               test_support::read_file(dir / "daemon.err"));
    address = first_line(dir / "address");
    env = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  }
};

// The stand-in service on the bus the environment names; records to dir/notifications.jsonl.
std::unique_ptr<Child> start_service(const PrivateBus& bus, bool silent = false) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", test_support::source_dir() + "/tests/support/fake_notifications.py"};
  if (silent) argv.push_back("--silent");
  argv.push_back(bus.dir / "notifications.jsonl");
  auto service = std::make_unique<Child>(argv, std::vector<std::string>{}, bus.dir / "service.out",
                                         bus.dir / "service.err");
  const bool ready = test_support::wait_until(
      [&] { return first_line(bus.dir / "service.out") == "ready" || !service->running(); }, 15s);
  if (!ready || !service->running())
    throw std::runtime_error("the notification stand-in did not start: " +
                             test_support::read_file(bus.dir / "service.err"));
  return service;
}

std::vector<nlohmann::json> recorded(const PrivateBus& bus) {
  std::vector<nlohmann::json> calls;
  const std::string path = bus.dir / "notifications.jsonl";
  if (!test_support::file_exists(path)) return calls;
  std::istringstream lines(test_support::read_file(path));
  for (std::string line; std::getline(lines, line);) calls.push_back(nlohmann::json::parse(line));
  return calls;
}

// The sender's result, or none when it has not returned well past its own time-out (a hang).
std::optional<bool> send_bounded(const std::string& summary, const std::string& body) {
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  std::thread([done, summary, body] {
    done->set_value(desktop::send_notification(APP_NAME, summary, body));
  }).detach();
  if (result.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return result.get();
}

TEST(DesktopNotify, ReachesTheServiceAsTheProgramAndReplacesItsLastOne) {
  PrivateBus bus;
  const auto service = start_service(bus);

  testing::internal::CaptureStderr();
  const auto lost =
      send_bounded("Connection lost", "The VPN stopped working; reconnecting with fresh data.");
  const auto back = send_bounded("连接已恢复", "VPN 已恢复正常工作。");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // delivered: nothing to say
  ASSERT_EQ(lost, std::optional<bool>(true));
  ASSERT_EQ(back, std::optional<bool>(true));

  const auto calls = recorded(bus);
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call["app_name"], APP_NAME);
    EXPECT_EQ(call["app_icon"], base::APP_ID);
    EXPECT_EQ(call["desktop_entry"], base::APP_ID);
    EXPECT_EQ(call["expire_timeout"], -1);
    EXPECT_EQ(call["actions"], nlohmann::json::array());
  }
  EXPECT_EQ(calls[0]["summary"], "Connection lost");
  EXPECT_EQ(calls[0]["body"], "The VPN stopped working; reconnecting with fresh data.");
  EXPECT_EQ(calls[1]["summary"], "连接已恢复");
  EXPECT_EQ(calls[1]["body"], "VPN 已恢复正常工作。");
  // The second names the first, so the desktop shows one notification of ours, not two.
  EXPECT_EQ(calls[1]["replaces_id"], calls[0]["id"]);
  EXPECT_EQ(calls[1]["id"], calls[0]["id"]);
}

// The only test in this process whose sends fail, so it sees the process's one line.
TEST(DesktopNotify, WithoutAServiceGivesFalseAndOneLineForTheProcess) {
  TempDir nowhere;
  PrivateBus bus;

  testing::internal::CaptureStderr();
  std::vector<std::optional<bool>> results;
  {
    const ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS",
                           ("unix:path=" + nowhere / "no-bus-here").c_str());
    results.push_back(send_bounded("Connection lost", "no bus"));
    results.push_back(send_bounded("Connection lost", "no bus again"));
  }
  // The private bus again: it answers, but nobody owns the service's name.
  results.push_back(send_bounded("Connection lost", "no owner"));
  results.push_back(send_bounded("Connection lost", "no owner again"));
  {
    const auto hung = start_service(bus, /*silent=*/true);
    results.push_back(send_bounded("Connection lost", "never answered"));
  }
  const std::string out = testing::internal::GetCapturedStderr();

  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], std::optional<bool>(false)) << "call " << i + 1;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.rfind("Notifications unavailable: ", 0), 0u) << out;
  // The hung service did receive the call: the false came from the time-out, not a mistake.
  ASSERT_EQ(recorded(bus).size(), 1u);
  EXPECT_EQ(recorded(bus)[0]["body"], "never answered");
}

}  // namespace
