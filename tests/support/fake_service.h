// Starts tests/support/fake_service.py on 127.0.0.1 for a test and stops it afterwards.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace test_support {

// Construction returns only once the server has reported itself ready, so a test may send requests
// at once.
struct FakeService {
  // tls_name: "server" or "untrusted-server" from the test CA directory; empty for plain HTTP.
  FakeService(int port, const std::string& tls_name = "",
              const nlohmann::json& routes = nlohmann::json::object())
      : routes_file(dir / "routes.json"), log_file(dir / "requests.log") {
    // The routes are written before the process starts, so its file is there from the beginning.
    set_routes(routes);
    std::vector<std::string> argv = {
        "python3",      source_dir() + "/tests/support/fake_service.py",
        "--port",       std::to_string(port),
        "--routes",     routes_file,
        "--log",        log_file,
        "--ready-file", dir / "ready"};
    if (!tls_name.empty()) {
      argv.insert(argv.end(), {"--cert", test_ca_dir() + "/" + tls_name + ".pem", "--key",
                               test_ca_dir() + "/" + tls_name + ".key"});
    }
    child =
        std::make_unique<Child>(argv, std::vector<std::string>{}, dir / "stdout", dir / "stderr");
    // A child that exits also ends the wait, so a failed start is reported without using up the 15
    // seconds. That is why running() is asked again below.
    const bool ready = wait_until([&] { return file_exists(dir / "ready") || !child->running(); },
                                  std::chrono::seconds(15));
    // After a throw here this destructor doesn't run, but the child member's own does, and it
    // kills a process still alive.
    if (!ready || !child->running())
      throw std::runtime_error("fake_service.py on port " + std::to_string(port) +
                               " did not start: " + read_file(dir / "stderr"));
  }

  ~FakeService() {
    if (child && child->running()) {
      ::kill(child->pid, SIGTERM);
      // If SIGTERM hasn't ended it within 10 seconds, Child's destructor follows with SIGKILL.
      child->wait(std::chrono::seconds(10));
    }
  }

  // The answers are read again for every request.
  void set_routes(const nlohmann::json& routes) const {
    // Written aside and renamed over the old file, so a reader sees either the old routes or the
    // new ones, never half a file.
    write_file(routes_file + ".tmp", routes.dump());
    std::rename((routes_file + ".tmp").c_str(), routes_file.c_str());
  }

  // Every request received so far, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    // No log file yet counts as no requests.
    if (!file_exists(log_file)) return out;
    std::istringstream in(read_file(log_file));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  void clear_log() const { write_file(log_file, ""); }

  // Declared first because the paths below are built from it, and so destroyed last, after the
  // child has gone.
  TempDir dir;
  std::string routes_file;
  std::string log_file;
  std::unique_ptr<Child> child;
};

}  // namespace test_support
