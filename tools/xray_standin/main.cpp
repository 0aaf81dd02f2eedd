// "xray run -c FILE": the development stand-in for the proxy core.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "tools/xray_standin/standin.h"

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "run") != 0 || std::strcmp(argv[2], "-c") != 0) {
    std::fprintf(stderr, "usage: %s run -c FILE\n", argc > 0 ? argv[0] : "xray");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Every thread inherits the block; the main thread alone takes the signals below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::error_code ec;
  std::string exe_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
  if (ec) exe_dir = std::filesystem::path(argv[0]).parent_path().string();

  // As the real core does: its banner, and a failure to start with its reason and status 23,
  // on standard output.
  std::printf("%s\n", xray_standin::BANNER);
  std::fflush(stdout);
  try {
    const auto config = xray_standin::load_config(argv[3], exe_dir);
    xray_standin::start_listeners(config);
  } catch (const std::exception& e) {
    std::printf("Failed to start: %s\n", e.what());
    return xray_standin::START_FAILED;
  }
  std::fprintf(stderr,
               "xray: development stand-in: it cannot speak the encrypted server protocol, so "
               "traffic routed to \"proxy\" is forwarded directly\n");
  std::fflush(stderr);

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  // Connection threads may still run: end without running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
