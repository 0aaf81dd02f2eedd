// Privilege demotion: the display number, each stage of the desktop user search with its
// inputs given and the order of the stages, the relaunch command run through /bin/sh with
// awkward values, and the demotion itself in forked children with stand-in `su`, `xhost`
// and `ps` scripts on the search path.
#include <dirent.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guard/demotion.h"
#include "tests/support/support.h"

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

namespace {

using Opt = std::optional<std::string>;
namespace fs = std::filesystem;

// NUL-separated fields, as the stand-in scripts record them with printf '%s\000'.
std::vector<std::string> split_nul(const std::string& s) {
  // A field is stored when its NUL arrives, so the NUL is an end mark and not a separator:
  // "a\0\0b\0" gives "a", "" and "b". Empty arguments are kept, which the relaunch test needs, and
  // text after the last NUL is dropped.
  std::vector<std::string> out;
  std::string cur;
  for (const char c : s) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

void write_script(const std::string& path, const std::string& body) {
  // Mode 0755 lets the script be started by name from the search path. Callers name files in
  // directories they have not made, such as bin/ps, and leave creating those to write_file.
  write_file(path, "#!/bin/sh\n" + body, 0755);
}

// The running test binary. A forked child has the same one, so the parent can work out which
// program path the child's auto_demotion puts into its command.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// A D-Bus address for the socket path (a blank, say, escaped).
std::string bus_address(const std::string& socket) {
  // The blank in "run time" becomes %20 in the address. GLib allocates the escaped text, so it is
  // copied into the string before g_free.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// A socket file nobody listens on, as an ended bus leaves behind.
void make_stale_socket(const std::string& path) {
  // bind creates the socket file and close does not remove it. With no listener behind it a
  // connection is refused, although the file is there.
  fs::create_directories(fs::path(path).parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array. The strict comparison leaves room for the ending zero, which
  // comes from the zeroed address, because copy writes none.
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// --- display number --------------------------------------------------------------------

TEST(DemotionDisplay, ValueAndNumber) {
  // An unset DISPLAY falls back to ":0", but one that is set and empty is passed on as it is;
  // display_number turns that into "0" later.
  EXPECT_EQ(guard::display_value(nullptr), ":0");
  EXPECT_EQ(guard::display_value(":1"), ":1");
  EXPECT_EQ(guard::display_value(""), "");

  // The results follow one rule: everything from the first dot on is cut, colons are dropped, and
  // an empty rest becomes "0". So "localhost:10.0" is cut to "localhost:10" and gives
  // "localhost10", while ":.5" leaves nothing and gives "0".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":0", "0"},        {":1.0", "1"}, {"localhost:10.0", "localhost10"},
      {"", "0"},          {":", "0"},    {":.5", "0"},
      {"::12.3.4", "12"}, {":7", "7"},   {"host:3", "host3"},
  };
  for (const auto& [value, number] : cases)
    EXPECT_EQ(guard::display_number(value), number) << value;
}

// --- stage 3: the process list ---------------------------------------------------------

TEST(DemotionStages, ProcessList) {
  // The first word of a line is the user and the second the command; further words are ignored.
  // The header needs no special care, since COMMAND is not one of the names looked for. Lines of
  // root are passed over, but by the exact name: "root:x" is an ordinary user.
  const std::vector<std::pair<std::string, Opt>> cases = {
      {"USER COMMAND\nroot gnome-shell\nalice gnome-shell\n", "alice"},
      {"root Xorg\nroot Xwayland\nroot gnome-session\n", std::nullopt},
      {"bob gnome-shell-calendar\ncarol gnome-session\n", "carol"},  // whole name only
      {"dave xwayland\ndave Xwayland\n", "dave"},                    // case counts
      {"erin\n\n   \nfrank   \t Xorg  extra\n", "frank"},            // short lines skipped
      {"  gina gnome-session", "gina"},                              // no final line end
      {"hank bash\nivy gnome-shell\njack gnome-shell\n", "ivy"},     // the first one
      {"", std::nullopt},
      {"root:x Xorg\n", "root:x"},
  };
  for (const auto& [listing, want] : cases)
    EXPECT_EQ(guard::user_from_process_list(listing), want) << listing;
}

// --- stage 5: the home directories -----------------------------------------------------

// Entry kinds under the stand-in for /home.
enum class Kind {
  DirWithConfig,
  Dir,
  File,
  DirWithConfigFile,
  LinkToHome,
  DirWithConfigLink,
  Dangling
};

// Creates one entry called name under root. Link targets go beside root, in scratch itself, so
// that the search cannot come across them as entries of their own.
void make_entry(const TempDir& scratch, const std::string& root, const std::string& name,
                Kind kind) {
  const std::string path = root + "/" + name;
  switch (kind) {
    case Kind::DirWithConfig: fs::create_directories(path + "/.config"); break;
    case Kind::Dir: fs::create_directories(path); break;
    case Kind::File: write_file(path, "x"); break;
    // The home exists here, but its .config is a regular file, which must not count as a
    // configuration directory.
    case Kind::DirWithConfigFile: write_file(path + "/.config", "x"); break;
    case Kind::LinkToHome:
      fs::create_directories(scratch / ("elsewhere-" + name + "/.config"));
      fs::create_directory_symlink(scratch / ("elsewhere-" + name), path);
      break;
    case Kind::DirWithConfigLink:
      fs::create_directories(scratch / ("conf-" + name));
      fs::create_directories(path);
      fs::create_directory_symlink(scratch / ("conf-" + name), path + "/.config");
      break;
    // The target is never created, so following the link fails; the search must treat that as no
    // home and go on without an error.
    case Kind::Dangling: fs::create_symlink(scratch / "nothing-here", path); break;
  }
}

TEST(DemotionStages, HomeDirectories) {
  struct Case {
    std::vector<std::pair<std::string, Kind>> entries;
    Opt want;
  };
  // An entry counts when it and its .config are directories, with links followed on both levels,
  // and when it is not called root. No case holds more than one entry that counts, so the results
  // do not depend on the order in which the directory is listed.
  const std::vector<Case> cases = {
      {{{"root", Kind::DirWithConfig}}, std::nullopt},
      {{{"root", Kind::DirWithConfig}, {"alice", Kind::DirWithConfig}}, "alice"},
      {{{"notes", Kind::File}, {"bob", Kind::Dir}}, std::nullopt},
      {{{"carol", Kind::DirWithConfigFile}}, std::nullopt},
      {{{"dave", Kind::LinkToHome}}, "dave"},
      {{{"erin", Kind::DirWithConfigLink}}, "erin"},
      {{{"gone", Kind::Dangling}, {"lost+found", Kind::Dir}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh directory for each case keeps the entries of one from being found in the next.
    TempDir scratch;
    const std::string root = scratch / "home";
    fs::create_directories(root);
    for (const auto& [name, kind] : cases[i].entries) make_entry(scratch, root, name, kind);
    EXPECT_EQ(guard::user_from_home_root(root), cases[i].want) << "case " << i;
  }

  TempDir scratch;
  // A root that cannot be listed gives no user instead of an exception, so the search can end
  // normally.
  EXPECT_EQ(guard::user_from_home_root(scratch / "missing"), std::nullopt);
}

// When several homes qualify, the first in the system's listing order wins. The expected name is
// therefore read from the same directory and not written down: sorting would give u1, while
// readdir's order is up to the file system.
TEST(DemotionStages, HomeDirectoriesInListingOrder) {
  TempDir scratch;
  const std::string root = scratch / "home";
  const std::vector<std::string> names = {"u1", "u2", "u3", "u4", "u5", "u6"};
  for (const auto& n : names) make_entry(scratch, root, n, Kind::DirWithConfig);
  make_entry(scratch, root, "plain", Kind::Dir);
  // The system's own order, unsorted, as readdir gives it.
  std::string first;
  DIR* d = ::opendir(root.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    // "plain" has no .config, so the search passes over it wherever it is listed, and the expected
    // name must skip it too.
    if (n != "." && n != ".." && n != "plain") {
      first = n;
      break;
    }
  }
  ::closedir(d);
  EXPECT_EQ(guard::user_from_home_root(root), first);
}

// --- stage 4: the owner of the X socket ------------------------------------------------

TEST(DemotionStages, SocketOwner) {
  // Ordinary users may not give files away, so the owners below can be set up by root alone.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TempDir scratch;
  const std::string named = scratch / "named", unnamed = scratch / "unnamed";
  write_file(named, "");
  write_file(unnamed, "");
  ASSERT_EQ(::chown(named.c_str(), 65534, 65534), 0);    // nobody
  ASSERT_EQ(::chown(unnamed.c_str(), 54329, 54329), 0);  // no user has this id
  EXPECT_EQ(guard::owner_name(named), "nobody");
  // The file exists, but its owner's number has no account. That counts as no name, the same as a
  // missing file, and the number itself is not returned.
  EXPECT_EQ(guard::owner_name(unnamed), std::nullopt);
  EXPECT_EQ(guard::owner_name(scratch / "missing"), std::nullopt);
}

// --- the order of the stages -----------------------------------------------------------

TEST(DemotionSearch, StageOrder) {
  // Fills each source with a different name, so the returned name tells which stage answered. The
  // order is sudo user, logname, user, process list, socket owner, home directories; root, an
  // empty text and an absent value each send the search on to the next stage.
  TempDir scratch;
  const std::string home_with_kim = scratch / "home-kim", empty_home = scratch / "home-empty";
  fs::create_directories(home_with_kim + "/kim/.config");
  fs::create_directories(empty_home);

  struct Case {
    const char* what;
    Opt sudo, logname, user;
    Opt ps;      // none: the process list fails
    Opt socket;  // the socket owner's name; none: no socket or no name
    std::string home;
    Opt want;
    // How often the two costly sources may be asked. A 0 means an earlier stage had its answer and
    // the source must not be touched; a 1 also rules out asking twice.
    int ps_calls, socket_calls;
  };
  const Opt none;
  const std::string ps_root = "USER COMMAND\nroot gnome-shell\nroot Xorg\n";
  // Traced through "socket owned by root: homes": sudo is unset, logname and user are root, the
  // list (one call) has only root's processes, the socket owner (one call) is root again, and so
  // kim is taken from the home directories. In "all root: process list" dave is found in the list,
  // so erin's socket is never asked for.
  const std::vector<Case> cases = {
      {"sudo user first", "alice", "bob", "carol", "dave Xorg\n", "erin", home_with_kim, "alice", 0,
       0},
      {"sudo root passed over", "root", "bob", "carol", ps_root, none, home_with_kim, "bob", 0, 0},
      {"empty sudo and logname", "", "", "carol", ps_root, none, home_with_kim, "carol", 0, 0},
      {"logname root, user set", none, "root", "carol", ps_root, none, home_with_kim, "carol", 0,
       0},
      {"all root: process list", "root", "root", "root", "dave gnome-shell\n", "erin",
       home_with_kim, "dave", 1, 0},
      {"process list fails: socket", none, none, none, none, "erin", home_with_kim, "erin", 1, 1},
      {"only root processes: socket", none, "root", "root", ps_root, "erin", home_with_kim, "erin",
       1, 1},
      {"socket owned by root: homes", none, "root", "root", ps_root, "root", home_with_kim, "kim",
       1, 1},
      {"no socket: homes", none, none, none, ps_root, none, home_with_kim, "kim", 1, 1},
      {"nothing anywhere", none, "root", "root", ps_root, none, empty_home, none, 1, 1},
      {"unreadable home root", none, none, none, none, none, scratch / "missing", none, 1, 1},
  };
  for (const Case& c : cases) {
    // The counters start at zero for each case and are captured by reference, as is the case
    // itself; the sources object is used and dropped within the same turn of the loop.
    int ps_calls = 0, socket_calls = 0;
    guard::DesktopUserSources s;
    s.sudo_user = c.sudo;
    s.logname = c.logname;
    s.user = c.user;
    s.process_list = [&] {
      ++ps_calls;
      return c.ps;
    };
    s.socket_owner = [&] {
      ++socket_calls;
      return c.socket;
    };
    s.home_root = c.home;
    EXPECT_EQ(guard::detect_desktop_user(s), c.want) << c.what;
    EXPECT_EQ(ps_calls, c.ps_calls) << c.what;
    EXPECT_EQ(socket_calls, c.socket_calls) << c.what;
  }
}

// --- the system's sources: environment, a real process list tool, DISPLAY -------------

TEST(DemotionSearch, SystemSourcesReadEnvironmentAndRunPs) {
  TempDir scratch;
  const std::string bin = scratch / "bin", args_file = scratch / "ps-args";
  write_script(bin + "/ps", "printf '%s\\000' \"$@\" > '" + args_file +
                                "'\nprintf 'USER COMMAND\\nroot Xorg\\nlena gnome-shell\\n'\n");
  ScopedEnv path("PATH", bin.c_str());
  // One variable set, one unset and one empty. The sources keep the last two apart, as no value
  // and as "", and leave it to the search to pass over both.
  ScopedEnv sudo("SUDO_USER", "sam"), logname("LOGNAME", nullptr), user("USER", "");

  const guard::DesktopUserSources s = guard::system_sources();
  EXPECT_EQ(s.sudo_user, Opt("sam"));
  EXPECT_EQ(s.logname, std::nullopt);
  EXPECT_EQ(s.user, Opt(""));
  EXPECT_EQ(s.home_root, "/home");
  const Opt listing = s.process_list();
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(guard::user_from_process_list(*listing), "lena");
  // The user column is widened: ps shortens longer names to eight characters and a "+".
  EXPECT_EQ(split_nul(read_file(args_file)), (std::vector<std::string>{"-eo", "user:64,comm"}));
}

TEST(DemotionSearch, SocketOfTheDisplay) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "placing a socket stand-in owned by another user needs root";
  // A display number of our own, so no real X server's socket is touched.
  const std::string number = "verarovuv-test-" + std::to_string(::getpid());
  // Made as an X server makes it, and left in place: one may be starting at this moment.
  if (::mkdir("/tmp/.X11-unix", 0700) == 0) ::chmod("/tmp/.X11-unix", 01777);
  const std::string socket = guard::X_SOCKET_PREFIX + number;
  // A regular file will do in place of a socket, because the owner is what gets looked up and
  // nothing connects to it.
  write_file(socket, "");
  ASSERT_EQ(::chown(socket.c_str(), 65534, 65534), 0);
  // Three spellings of the same display. display_number drops the colon and cuts from the dot, so
  // each leads to the one file made above.
  const std::vector<std::string> displays = {":" + number, ":" + number + ".0", number + ".2"};
  for (const std::string& display : displays) {
    ScopedEnv env("DISPLAY", display.c_str());
    EXPECT_EQ(guard::system_sources().socket_owner(), "nobody") << display;
  }
  // One more character at the end names a different socket, which does not exist; a match on the
  // beginning of the number would wrongly report nobody.
  ScopedEnv other("DISPLAY", (":" + number + "x").c_str());
  EXPECT_EQ(guard::system_sources().socket_owner(), std::nullopt);
  ::unlink(socket.c_str());
}

// The tool's output counts only if the tool starts, finishes within the bound and exits with 0.
// The failing and the hanging script both print a usable line first, so returning what was read so
// far would be noticed.
TEST(DemotionSearch, CaptureOutputFailures) {
  TempDir scratch;
  const std::string pid_file = scratch / "pid";
  write_script(scratch / "ok", "printf 'a b\\nc'\n");
  write_script(scratch / "fails", "printf 'lena gnome-shell\\n'\nexit 3\n");
  // The shell writes its own process id and then execs sleep, which keeps that id. The number in
  // the file is therefore that of the process still running when the bound ends.
  write_script(scratch / "hangs", "echo $$ > '" + pid_file +
                                      "'\nprintf 'lena gnome-shell\\n'\n"
                                      "exec sleep 60\n");
  const auto bound = std::chrono::milliseconds(700);
  // The text comes back byte for byte: the line break inside stays, and none is added at the end.
  EXPECT_EQ(guard::capture_output({scratch / "ok"}, bound), Opt("a b\nc"));
  EXPECT_EQ(guard::capture_output({scratch / "fails"}, bound), std::nullopt);
  EXPECT_EQ(guard::capture_output({scratch / "no-such-tool"}, bound), std::nullopt);
  EXPECT_EQ(guard::capture_output({scratch / "hangs"}, bound), std::nullopt);
  // The tool that did not finish has been stopped and reaped.
  const pid_t pid = std::stoi(read_file(pid_file));
  // Signal 0 only asks whether the process exists. A killed but unreaped child would still exist
  // as a zombie and make kill return 0, so this checks the reaping as well as the stopping.
  EXPECT_NE(::kill(pid, 0), 0);
}

// --- the relaunch command through /bin/sh ----------------------------------------------

// A value holding blanks, both quote characters, $(...), backticks, a newline, a leading
// "-", an attempt to close a single quote, a backslash and a glob. Each way out of the
// quoting would create a file named pwned<tag>... in the working directory.
std::string awkward(const std::string& tag) {
  // The value holds no slash, so it can also serve as a file or directory name. ":>file" needs
  // nothing but the shell itself and would work even with an empty search path. The tag and the
  // letter in the file name tell which value got out, and through which kind of quoting.
  return "-" + tag + "  two 'single' \"double\" $(:>pwned" + tag + "a) `:>pwned" + tag +
         "b`\nnext line '; :>pwned" + tag + "c; ' \"; :>pwned" + tag + "d; \" \\ * ~ $HOME";
}

TEST(DemotionRelaunch, AwkwardValuesReachTheProgramUnchanged) {
  TempDir scratch;
  // Each script first puts its own name in front of its arguments. For "dbus-run-session -- prog
  // 1" the four words are recorded, shift 2 drops the name and the "--", and exec runs "prog 1",
  // so the program is started as a real launcher would start it.
  const std::string recorder =
      "printf '%s\\000' \"$@\" > \"$LAUNCHER_RECORD\"\nshift 2\nexec \"$@\"\n";
  write_script(scratch / "bin-both/dbus-launch", "set -- dbus-launch \"$@\"\n" + recorder);
  write_script(scratch / "bin-both/dbus-run-session",
               "set -- dbus-run-session \"$@\"\n" + recorder);
  write_script(scratch / "bin-run/dbus-run-session", "set -- dbus-run-session \"$@\"\n" + recorder);
  // No script is written here, so the directory has to be made by hand; it stands for a system
  // without a launcher.
  fs::create_directories(scratch / "bin-none");

  const std::string directory = scratch / awkward("dir");
  const std::string program = directory + "/" + awkward("prog");
  // Records its arguments in one file and its surroundings in another. The order of the second
  // printf is the order of the expected list below, and a variable that is not set shows up as an
  // empty field.
  write_script(program,
               "printf '%s\\000' \"$@\" > \"$PROGRAM_RECORD\"\n"
               "printf '%s\\000' \"$DISPLAY\" \"$XDG_CURRENT_DESKTOP\" \"$XDG_SESSION_TYPE\" "
               "\"$HOME\" \"$(pwd)\" \"$DBUS_SESSION_BUS_ADDRESS\" \"$XDG_RUNTIME_DIR\" "
               "> \"$PROGRAM_ENV\"\n");
  // The desktop user's runtime directories: one whose bus answers, one holding the socket of
  // an ended bus, one without a bus. The relaunch needs `timeout` and `gdbus` to ask a bus.
  const std::string user_run = scratch / "run time", stale_run = scratch / "stale",
                    no_run = scratch / "no-run";
  const std::string user_bus = bus_address(user_run + "/bus");
  fs::create_directories(user_run);
  write_file(scratch / "bus.conf", "<busconfig><type>session</type><listen>" + user_bus +
                                       "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                       "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                       "</policy></busconfig>\n");
  // --nofork keeps the daemon in the process that Child started, instead of one that has detached
  // itself from it.
  test_support::Child daemon({"dbus-daemon", "--config-file=" + scratch / "bus.conf", "--nofork"},
                             {}, "", scratch / "daemon.err");
  // The daemon needs a moment to create its socket, and a relaunch run before that would find no
  // bus. On a timeout the daemon's own error output is shown.
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::file_exists(user_run + "/bus"); },
                                       std::chrono::seconds(15)))
      << read_file(scratch / "daemon.err");
  // The socket file is present in this directory too, so a relaunch that looked no further than
  // the file would choose a dead bus.
  make_stale_socket(stale_run + "/bus");
  // dbus-launch says, in shell syntax, where its bus is and which process runs it: here a
  // sleep that stands for the bus, whose end the test checks.
  const std::string launched_bus = "unix:path=/nonexistent/launched-bus";
  write_script(scratch / "bin-bus/dbus-launch",
               "printf '%s\\000' dbus-launch \"$@\" > \"$LAUNCHER_RECORD\"\n"
               "sleep 60 </dev/null >/dev/null 2>&1 &\n"
               "echo $! > \"$LAUNCHER_RECORD.bus\"\n"
               "echo \"DBUS_SESSION_BUS_ADDRESS='" +
                   launched_bus +
                   "'; export DBUS_SESSION_BUS_ADDRESS; DBUS_SESSION_BUS_PID=$!;\"\n");
  for (const char* tool : {"timeout", "gdbus"})
    fs::create_symlink(fs::path("/usr/bin") / tool, fs::path(scratch / "bin-bus") / tool);
  const std::string display = awkward("display"), user = awkward("user");
  // An empty argument must not vanish. "--exit-with-session" is a dbus-launch option and "-x"
  // looks like one; both must reach the program and not be taken by a launcher or shell on the
  // way.
  const std::vector<std::string> args = {
      "1", awkward("arg1"), "", awkward("arg2"), "--exit-with-session", "-x"};

  struct Case {
    const char* what;
    std::string bin, directory;
    std::vector<std::string> launcher;  // the launcher's words before the program
    std::string runtime_dir;
    bool on_user_bus = false;
    bool launched_bus = false;  // dbus-launch made a bus, which must end with the program
  };
  // In "the user's own bus answers" a launcher is on the search path but must stay unused, and the
  // program gets the bus address and the runtime directory. In the last case the socket exists but
  // is dead, so dbus-launch is asked and the runtime directory is not passed on. "directory
  // missing" must still start the program.
  const std::vector<Case> cases = {
      {"dbus-run-session preferred",
       scratch / "bin-both",
       directory,
       {"dbus-run-session", "--"},
       no_run},
      {"dbus-run-session", scratch / "bin-run", directory, {"dbus-run-session", "--"}, ""},
      {"no launcher", scratch / "bin-none", directory, {}, no_run},
      {"directory missing", scratch / "bin-none", scratch / awkward("missing"), {}, ""},
      {"the user's own bus answers", scratch / "bin-bus", directory, {}, user_run, true},
      {"the user's bus has ended, only dbus-launch",
       scratch / "bin-bus",
       directory,
       {"dbus-launch", "--sh-syntax"},
       stale_run,
       false,
       true},
  };
  // A developer's own session would otherwise supply both variables, and the cases that expect
  // them empty would fail.
  const ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr),
      no_run_dir("XDG_RUNTIME_DIR", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string run = scratch / "run", launcher_record = run + "/launcher",
                      program_record = run + "/program", program_env = run + "/env";
    // Starts each case with an empty run directory, so that records left by an earlier case cannot
    // pass for those of this one.
    fs::remove_all(run);
    fs::create_directories(run);
    ScopedEnv path("PATH", c.bin.c_str()), r1("LAUNCHER_RECORD", launcher_record.c_str()),
        r2("PROGRAM_RECORD", program_record.c_str()), r3("PROGRAM_ENV", program_env.c_str());

    // The finished command is handed to the outer shell as $2 and not pasted into its script. It
    // is thus parsed once, by the inner /bin/sh, so the outer layer neither adds a round of
    // quoting nor hides a mistake in it.
    const std::string command =
        guard::relaunch_command(display, user, c.directory, program, args, c.runtime_dir);
    // The shell starts in the run directory, where an escaped $(...) would leave its file.
    test_support::Child sh(
        {"/bin/sh", "-c", "cd \"$1\" && exec /bin/sh -c \"$2\"", "sh", run, command});
    EXPECT_EQ(sh.wait(std::chrono::seconds(20)), 0);

    ASSERT_TRUE(test_support::file_exists(program_record)) << command;
    EXPECT_EQ(split_nul(read_file(program_record)), args);
    // When the directory cannot be entered the program still starts, and stays where the shell
    // was: in run.
    const std::string expected_pwd = c.directory == directory ? directory : run;
    // The fields follow the order in which the program prints them. The made-up user has no
    // account, so its home is /home/ plus the name, quotes and line break included.
    EXPECT_EQ(split_nul(read_file(program_env)),
              (std::vector<std::string>{display, "GNOME", "x11", "/home/" + user, expected_pwd,
                                        c.on_user_bus    ? user_bus
                                        : c.launched_bus ? launched_bus
                                                         : "",
                                        c.on_user_bus ? user_run : ""}));
    if (c.launcher.empty()) {
      EXPECT_FALSE(test_support::file_exists(launcher_record));
    } else if (c.launched_bus) {
      // Here dbus-launch only reports a bus and is not given the program, so its record ends after
      // its own option, unlike that of dbus-run-session below.
      EXPECT_EQ(split_nul(read_file(launcher_record)), c.launcher);
      // The shell has exited: the bus it launched for the program is gone with it.
      const pid_t bus = std::stoi(read_file(launcher_record + ".bus"));
      // Ended: gone, or a zombie that nobody here reaps.
      const auto ended = [bus] {
        std::ifstream stat("/proc/" + std::to_string(bus) + "/stat");
        std::string line;
        // If the process is gone the file cannot be opened, line stays empty and rfind gives npos,
        // which counts as ended.
        std::getline(stat, line);
        // The line reads like "812 (sleep) Z 1 ...". The name in parentheses may itself hold
        // blanks or a ")", so the last ")" is the one to look for; two characters on stands the
        // state letter, here index 10 + 2 = 12.
        const std::size_t close = line.rfind(')');
        // The npos test must come first: npos + 2 wraps to 1, and compare at position 1 of an
        // empty string throws.
        return close == std::string::npos || line.compare(close + 2, 1, "Z") == 0;
      };
      EXPECT_TRUE(test_support::wait_until(ended, std::chrono::seconds(5)));
    } else {
      // The launcher must have been given the program's path and its arguments as separate,
      // unchanged words after its own.
      std::vector<std::string> want = c.launcher;
      want.push_back(program);
      want.insert(want.end(), args.begin(), args.end());
      EXPECT_EQ(split_nul(read_file(launcher_record)), want);
    }
    // Searches the whole scratch tree, since a command that got out may have run in the program's
    // directory instead of run. This has to happen inside the loop, because the next case deletes
    // run.
    for (const auto& e : fs::recursive_directory_iterator(scratch.path))
      EXPECT_EQ(e.path().filename().string().rfind("pwned", 0), std::string::npos) << e.path();
  }
}

TEST(DemotionRelaunch, HomeIsTheAccountsOwn) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(guard::desktop_user_home("nobody"), nobody->pw_dir);  // not "/home/nobody"
  // Without an account there is no entry to read a home from, so the usual place under /home is
  // used.
  EXPECT_EQ(guard::desktop_user_home("no-such-user-7f3"), "/home/no-such-user-7f3");
}

TEST(DemotionRelaunch, RuntimeDirectoryIsTheAccountsId) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(guard::desktop_user_runtime_dir("nobody"),
            "/run/user/" + std::to_string(nobody->pw_uid));
  // No account means no id to build the path from. The empty text is also what some of the
  // relaunch cases pass for having no runtime directory.
  EXPECT_EQ(guard::desktop_user_runtime_dir("no-such-user-7f3"), "");
}

TEST(DemotionRelaunch, SuAsksForALoginShell) {
  // The "--" ends su's options, so a user name beginning with "-" is still read as a name. The
  // command stays one single argument, which the user's shell parses.
  EXPECT_EQ(guard::su_argv("alice", "exec true"),
            (std::vector<std::string>{"su", "--login", "-c", "exec true", "--", "alice"}));
}

// --- auto_demotion in a forked child ---------------------------------------------------

struct Outcome {
  int status = -1;  // exit status, 128+signal, or -1 when it did not end in time
  std::string out, err;
};

// The status of a child whose auto_demotion returned this (a relaunch never returns).
int returned(guard::Demotion d) { return 10 + static_cast<int>(d); }

// Runs body in a child with its output in files; a body that returns exits with what it
// returned, as returned() encodes it.
Outcome in_child(const std::function<guard::Demotion()>& body,
                 const std::vector<std::pair<std::string, const char*>>& env, uid_t euid = 0) {
  TempDir dir;
  const std::string out = dir / "out", err = dir / "err";
  // Text still waiting in the parent's buffers would be copied by fork and written a second time
  // when the child flushes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Both streams go to files before anything else happens, and a program the child execs
    // inherits them. Its output is therefore collected along with that of auto_demotion.
    FILE* o = std::freopen(out.c_str(), "w", stdout);
    FILE* e = std::freopen(err.c_str(), "w", stderr);
    // _exit leaves at once, without running the exit handlers that the child has copied from the
    // test program. 98 and 97 are set apart from the values returned() gives for the outcomes
    // tested here.
    if (!o || !e) ::_exit(98);
    // The variables change in the child alone, so the parent has nothing to restore; a null value
    // removes the variable.
    for (const auto& [name, value] : env) {
      if (value)
        ::setenv(name.c_str(), value, 1);
      else
        ::unsetenv(name.c_str());
    }
    // Comes after the output files are open, because the new user might not be allowed to create
    // them. The effective id alone changes; the real one stays root.
    if (euid != 0 && ::seteuid(euid) != 0) ::_exit(97);
    const guard::Demotion result = body();
    // _exit does not write out buffered text, so without this flush the messages would be missing
    // from the files.
    std::fflush(nullptr);
    ::_exit(returned(result));
  }
  Outcome r;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // WNOHANG makes waitpid return 0 while the child still runs, so the loop can keep to its 30
  // seconds instead of blocking on a child that hangs.
  while (std::chrono::steady_clock::now() < end) {
    int ws = 0;
    if (::waitpid(pid, &ws, WNOHANG) == pid) {
      // Follows the shell's convention: a child ended by signal 15 gives 128 + 15 = 143.
      r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still -1 means the time ran out. The child is killed and then reaped, so nothing writes to the
  // files when they are read; status stays -1 for the caller.
  if (r.status < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// The lines say, in Chinese, that the desktop user was detected and that the program is restarting
// as that user. They are compared byte for byte, so a change of wording in the demotion has to be
// made here too.
std::string found_lines(const std::string& user) {
  return "检测到桌面用户: " + user + "\n正在以 " + user + " 身份重新启动...\n";
}

TEST(DemotionRun, OrdinaryUserReturnsSilently) {
  if (::geteuid() != 0) {
    // Already not root: the call returns and prints nothing.
    const Outcome r =
        in_child([] { return guard::auto_demotion("/x/verarovuv", {"/x/verarovuv"}); }, {});
    EXPECT_EQ(r.status, returned(guard::Demotion::not_root));
    EXPECT_EQ(r.out + r.err, "");
    return;
  }
  TempDir scratch;
  const std::string marker = scratch / "ran";
  write_script(scratch / "bin/su", ": > '" + marker + "'\n");
  write_script(scratch / "bin/ps", ": > '" + marker + "'\n");
  const std::string bin = scratch / "bin";
  // The child keeps root as its real id and has 65534 as its effective id, so the expected
  // not_root shows that the effective id decides.
  const Outcome r = in_child(
      [] {
        return guard::auto_demotion("/x/verarovuv", {"/x/verarovuv", "1"});
      },
      {{"PATH", bin.c_str()}, {"SUDO_USER", "someone"}}, 65534);
  EXPECT_EQ(r.status, returned(guard::Demotion::not_root));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(test_support::file_exists(marker));
}

TEST(DemotionRun, FoundUserRelaunchesThroughSu) {
  if (::geteuid() != 0) GTEST_SKIP() << "the demotion acts only for root";
  TempDir scratch;
  const std::string bin = scratch / "bin", su_record = scratch / "su-args",
                    xhost_record = scratch / "xhost-args";
  // Writes down the words su was called with and exits with 0, a status that returned() does not
  // produce.
  write_script(bin + "/su", "printf '%s\\000' \"$@\" > '" + su_record + "'\nexit 0\n");

  struct Case {
    const char* what;
    std::string xhost;  // the stand-in's script, empty for none on the search path
    Opt display;
    std::string xhost_out;
  };
  const std::string records = "printf '%s\\000' \"$@\" > '" + xhost_record + "'\n";
  const std::vector<Case> cases = {
      {"xhost answers", records + "echo to-console\necho to-nowhere >&2\nexit 1\n", ":42",
       "to-console\n"},
      {"no xhost, no DISPLAY", "", std::nullopt, ""},
      {"xhost hangs", records + "exec /bin/sleep 60\n", ":1.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, since "no xhost" needs the script gone and old records
    // would hide a call that was not made. Removing a file that does not exist is no error.
    fs::remove(bin + "/xhost");
    fs::remove(su_record);
    fs::remove(xhost_record);
    if (!c.xhost.empty()) write_script(bin + "/xhost", c.xhost);
    const std::vector<std::string> line = {"/opt/v dir/verarovuv", "1", "a 'b' \"c\""};
    const Outcome r = in_child([&] { return guard::auto_demotion(line[0], line); },
                               {{"PATH", bin.c_str()},
                                {"SUDO_USER", "desk-user"},
                                {"DISPLAY", c.display ? c.display->c_str() : nullptr}});
    EXPECT_EQ(r.status, 0);  // the stand-in su's status: the process became su
    // Standard output is a file here and so fully buffered. The two lines come before xhost's
    // text, and survive the change into su, only if they are flushed before xhost starts.
    EXPECT_EQ(r.out, found_lines("desk-user") + c.xhost_out);
    EXPECT_EQ(r.err, "");
    if (!c.xhost.empty()) {
      // The permission is given to this one local user by name and does not open the display to
      // others.
      EXPECT_EQ(split_nul(read_file(xhost_record)),
                std::vector<std::string>{"+SI:localuser:desk-user"});
    }
    ASSERT_TRUE(test_support::file_exists(su_record));
    // Rebuilds the command from the same parts: the default ":0" when DISPLAY is unset, the
    // directory of line[0], the arguments after line[0], and the running executable in place of
    // line[0] itself.
    const std::string command =
        guard::relaunch_command(c.display.value_or(":0"), "desk-user", "/opt/v dir", self_exe(),
                                {"1", "a 'b' \"c\""}, guard::desktop_user_runtime_dir("desk-user"));
    std::vector<std::string> want = guard::su_argv("desk-user", command);
    want.erase(want.begin());  // the stand-in records its arguments, not its name
    EXPECT_EQ(split_nul(read_file(su_record)), want);
  }
}

TEST(DemotionRun, SuMissingIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "the demotion acts only for root";
  TempDir scratch;
  // An empty directory as the search path means there is no su to start. SUDO_USER already answers
  // the search, so the missing ps plays no part.
  const std::string bin = scratch / "bin";
  fs::create_directories(bin);
  const Outcome r = in_child([] { return guard::auto_demotion("/x/verarovuv", {"/x/verarovuv"}); },
                             {{"PATH", bin.c_str()}, {"SUDO_USER", "desk-user"}});
  EXPECT_EQ(r.status, returned(guard::Demotion::cannot_start_su));
  // The announcement is printed before su is tried, so it is there even though the start fails;
  // after that the call returns to its caller instead of ending the process.
  EXPECT_EQ(r.out, found_lines("desk-user"));
  EXPECT_NE(r.err.find("su"), std::string::npos) << r.err;
  // This is the system's text for a file that was not found, so the message has to give the reason
  // as well as the name of the command.
  EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
}

}  // namespace
