#include "guard/demotion.h"

#include <gio/gio.h>
#include <glib.h>
#include <glibmm/shell.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/console.h"
#include "base/environment.h"
#include "base/process.h"
#include "base/program.h"
#include "base/utf8.h"

namespace guard {

namespace {

// DISPLAY as the relaunch and the socket search read it.
std::string current_display() {
  const std::optional<std::string> display = base::environment_value("DISPLAY");
  return display_value(display ? display->c_str() : nullptr);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);  // follows links
}

// Single quotes, with each quote inside written as '\''; nothing in the value ends them.
std::string quoted(const std::string& value) { return Glib::shell_quote(value); }

// The program and its arguments as one shell command line, each a word of its own.
std::string shell_words(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words = {quoted(program)};
  for (const auto& a : args) words.push_back(quoted(a));
  return base::join(words, " ");
}

// The shell's first branch: run on the user's own session bus, when it answers. The desktop's
// keyring (and the desktop's settings service) are there, and a bus of our own would hold
// neither. A socket left by an ended session does not answer and leads to the next branch.
std::string on_user_bus(const std::string& runtime_dir, const std::string& run) {
  const std::string socket = runtime_dir + "/bus";
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  const std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return "if [ -S " + quoted(socket) + " ] && timeout " + std::to_string(USER_BUS_TIMEOUT_S) +
         " gdbus call --address " + quoted(address) +
         " --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus"
         " --method org.freedesktop.DBus.GetId >/dev/null 2>&1; then export XDG_RUNTIME_DIR=" +
         quoted(runtime_dir) + " DBUS_SESSION_BUS_ADDRESS=" + quoted(address) + "; exec " + run;
}

// Where only dbus-launch is found: its bus, ended by the shell once the program has exited.
// The shell stays the program's parent for that; a logout's signal to the shell is taken
// after the program ends (a trap waits for the foreground child) and ends the bus too. The
// program gets the signals' default actions back, as trapped ones are not inherited.
std::string on_launched_bus(const std::string& run) {
  return "elif command -v dbus-launch >/dev/null 2>&1 && eval \"$(dbus-launch --sh-syntax)\"; "
         "then trap 'kill \"$DBUS_SESSION_BUS_PID\" 2>/dev/null' EXIT; trap 'exit 129' HUP; "
         "trap 'exit 130' INT; trap 'exit 143' TERM; " +
         run;
}

// The absolute path of the running executable, or fallback when it cannot be read.
std::string own_executable(const std::string& fallback) {
  const std::string exe = base::executable_path();
  return exe.empty() ? fallback : exe;
}

// `xhost +SI:localuser:USER`, its errors discarded and its output where ours goes; a missing
// tool, a failure or a hang changes nothing for the relaunch, which goes on regardless.
void grant_display_access(const std::string& user) {
  base::run_child({"xhost", "+SI:localuser:" + user}, TOOL_TIMEOUT, base::ChildOutput::inherit,
                  base::ChildErrors::discard);
}

}  // namespace

std::string display_value(const char* display) { return display ? display : ":0"; }

std::string display_number(const std::string& display_value) {
  std::string number;
  for (const char c : display_value)
    if (c != ':') number += c;
  number = number.substr(0, number.find('.'));
  return number.empty() ? "0" : number;
}

std::optional<std::string> usable_user(const std::optional<std::string>& name) {
  if (!name || name->empty() || *name == "root") return std::nullopt;
  return name;
}

std::optional<std::string> user_from_process_list(const std::string& ps_output) {
  std::istringstream lines(ps_output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string user, command;
    if (!(fields >> user >> command)) continue;
    if (user == "root") continue;
    if (std::find(SESSION_PROCESS_NAMES.begin(), SESSION_PROCESS_NAMES.end(), command) !=
        SESSION_PROCESS_NAMES.end())
      return user;
  }
  return std::nullopt;
}

std::optional<std::string> owner_name(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return std::nullopt;
  return std::string(found->pw_name);
}

std::optional<std::string> user_from_home_root(const std::string& home_root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(home_root, ec);  // readdir order, unsorted
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "root") continue;
    const std::string path = it->path().string();
    if (is_directory(path) && is_directory(path + "/.config")) return name;
  }
  return std::nullopt;
}

std::optional<std::string> capture_output(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds timeout) {
  base::ChildEnd end = base::run_child(argv, timeout, base::ChildOutput::capture);
  if (!end.succeeded()) return std::nullopt;
  return std::move(end.output);
}

DesktopUserSources system_sources() {
  DesktopUserSources s;
  s.sudo_user = base::environment_value("SUDO_USER");
  s.logname = base::environment_value("LOGNAME");
  s.user = base::environment_value("USER");
  // A wide user column: ps shortens longer names to eight characters and a "+".
  s.process_list = [] { return capture_output({"ps", "-eo", "user:64,comm"}, TOOL_TIMEOUT); };
  s.socket_owner = [] { return owner_name(X_SOCKET_PREFIX + display_number(current_display())); };
  s.home_root = "/home";
  return s;
}

std::optional<std::string> detect_desktop_user(const DesktopUserSources& sources) {
  if (auto name = usable_user(sources.sudo_user)) return name;
  if (auto name = usable_user(sources.logname)) return name;
  if (auto name = usable_user(sources.user)) return name;
  if (sources.process_list) {
    if (const auto listing = sources.process_list())
      if (auto name = user_from_process_list(*listing)) return name;
  }
  if (sources.socket_owner)
    if (auto name = usable_user(sources.socket_owner())) return name;
  return user_from_home_root(sources.home_root);
}

std::optional<std::string> detect_desktop_user() { return detect_desktop_user(system_sources()); }

std::string desktop_user_home(const std::string& user) {
  // The account's own home: a home outside "/home" would otherwise leave the relaunched
  // program without its state directory.
  if (const passwd* pw = ::getpwnam(user.c_str()); pw && pw->pw_dir && pw->pw_dir[0] != '\0')
    return pw->pw_dir;
  return "/home/" + user;
}

std::string desktop_user_runtime_dir(const std::string& user) {
  const passwd* pw = ::getpwnam(user.c_str());
  return pw ? "/run/user/" + std::to_string(pw->pw_uid) : "";
}

std::string relaunch_command(const std::string& display, const std::string& user,
                             const std::string& directory, const std::string& program,
                             const std::vector<std::string>& args, const std::string& runtime_dir) {
  const std::string run = shell_words(program, args);
  std::vector<std::string> steps = {
      "export DISPLAY=" + quoted(display),        "export XDG_CURRENT_DESKTOP=" + quoted("GNOME"),
      "export XDG_SESSION_TYPE=" + quoted("x11"), "export HOME=" + quoted(desktop_user_home(user)),
      "cd " + quoted(directory) + " || true",  // a start from elsewhere still works
  };
  std::string launch = "if";
  if (!runtime_dir.empty()) {
    steps.push_back(on_user_bus(runtime_dir, run));
    launch = "elif";
  }
  // A bus of the relaunch's own ends with the program: dbus-run-session ends it when the
  // program exits, where dbus-launch's own watch would keep it until the display goes.
  steps.push_back(launch +
                  " command -v dbus-run-session >/dev/null 2>&1; then exec dbus-run-session -- " +
                  run);
  steps.push_back(on_launched_bus(run));
  steps.push_back("else exec " + run);
  steps.push_back("fi");
  return base::join(steps, "; ");
}

std::vector<std::string> su_argv(const std::string& user, const std::string& command) {
  // "--" keeps a user name that begins with "-" from being read as an option.
  return {"su", "--login", "-c", command, "--", user};
}

Demotion auto_demotion(const std::string& program_path,
                       const std::vector<std::string>& command_line) {
  if (::geteuid() != 0) return Demotion::not_root;

  const std::optional<std::string> user = detect_desktop_user();
  if (!user) {
    base::write_line("错误: 以 root 身份运行，但无法检测到桌面用户。", base::Console::err);
    base::write_line("Error: Running as root, but cannot detect desktop user.", base::Console::err);
    base::write_line("请使用普通用户运行此程序。", base::Console::err);
    return Demotion::no_desktop_user;
  }
  base::write_line("检测到桌面用户: " + *user);
  base::write_line("正在以 " + *user + " 身份重新启动...");

  const std::string display = current_display();
  grant_display_access(*user);

  const std::vector<std::string> args(
      command_line.empty() ? command_line.end() : command_line.begin() + 1, command_line.end());
  const std::string directory = std::filesystem::path(program_path).parent_path().string();
  const std::string command =
      relaunch_command(display, *user, directory, own_executable(program_path), args,
                       desktop_user_runtime_dir(*user));

  const std::vector<std::string> argv = su_argv(*user, command);
  auto su_args = base::c_argv(argv);
  std::fflush(nullptr);  // the image is replaced; nothing buffered may be lost
  ::execvp(su_args[0], su_args.data());
  const int err = errno;
  base::write_line(std::string("Cannot start su: ") + std::strerror(err), base::Console::err);
  return Demotion::cannot_start_su;
}

}  // namespace guard
