// bench_map_timer launch TITLE PROGRAM [ARGS...]
//   starts PROGRAM, prints the seconds until a window titled TITLE is mapped, then ends it
//   and waits for what it left running.
// bench_map_timer click X Y TITLE
//   clicks (XTest) at X,Y on the screen (a control's place as the accessibility tree gives
//   it) and prints the seconds until a window titled TITLE is mapped.
// Exit status 0 when the window appeared within 30 s, 1 otherwise.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

bool titled(Display* d, Window w, const std::string& title, int depth) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool same = title == name;
    XFree(name);
    if (same) return true;
  }
  if (depth == 0) return false;
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
  bool found = false;
  for (unsigned int i = 0; i < n && !found; ++i) found = titled(d, children[i], title, depth - 1);
  if (children) XFree(children);
  return found;
}

// Waits for a MapNotify on the root's children whose subtree holds the title.
bool wait_mapped(Display* d, const std::string& title, Clock::time_point deadline) {
  const int fd = ConnectionNumber(d);
  while (Clock::now() < deadline) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MapNotify && titled(d, ev.xmap.window, title, 3)) return true;
    }
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    poll(&p, 1, static_cast<int>(std::max<long>(1, left.count())));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s launch TITLE PROGRAM [ARGS...] | click X Y TITLE\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  const std::string mode = argv[1];
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  Clock::time_point t0;
  pid_t child = -1;
  std::string title;
  if (mode == "launch" && argc >= 4) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    title = argv[2];
    t0 = Clock::now();
    child = fork();
    if (child == 0) {
      close(ConnectionNumber(d));
      execv(argv[3], argv + 3);
      _exit(127);
    }
  } else if (mode == "click" && argc == 5) {
    title = argv[4];
    XTestFakeMotionEvent(d, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
    XSync(d, False);
    usleep(100000);  // let the pointer settle over the button before the press
    t0 = Clock::now();
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
  } else {
    return 2;
  }
  const bool ok = wait_mapped(d, title, deadline);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (ok) std::printf("%.6f\n", seconds);
  std::fflush(stdout);
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // What the program started and left behind (the start-up proxy check's gsettings, once
    // its first frame is out) comes to this process as their reaper: waited for, so that it
    // never runs into the next sample's start.
    const auto leftovers_deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < leftovers_deadline) {
      const pid_t gone = waitpid(-1, nullptr, WNOHANG);
      if (gone < 0) break;  // no descendant left
      if (gone == 0) usleep(2000);
    }
  }
  XCloseDisplay(d);
  return ok ? 0 : 1;
}
