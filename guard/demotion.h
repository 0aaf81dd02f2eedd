// Privilege demotion: a start as root finds the desktop user and starts again as that user.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace guard {

// Commands whose owner counts as the desktop user in the process list.
inline constexpr std::array<std::string_view, 4> SESSION_PROCESS_NAMES = {
    "gnome-session", "gnome-shell", "Xorg", "Xwayland"};
// The longest wait for `ps` and for `xhost`.
inline constexpr std::chrono::milliseconds TOOL_TIMEOUT{5000};
inline constexpr const char X_SOCKET_PREFIX[] = "/tmp/.X11-unix/X";
// The longest wait of the relaunch for an answer of the desktop user's session bus.
inline constexpr int USER_BUS_TIMEOUT_S = 5;

// The value of DISPLAY (nullptr when unset), or ":0" when unset.
std::string display_value(const char* display);
// Every ":" removed, cut before the first ".", "0" when nothing is left.
std::string display_number(const std::string& display_value);

// name when it is set, not empty and not "root".
std::optional<std::string> usable_user(const std::optional<std::string>& name);
// The user of the first line of `ps` output whose user is not root and whose command is a
// session process name exactly.
std::optional<std::string> user_from_process_list(const std::string& ps_output);
// The user name of path's owner; none when path is missing or the id has no name.
std::optional<std::string> owner_name(const std::string& path);
// The first entry of home_root, in directory order, that is not "root", is a directory and
// holds a directory ".config" (links to directories count); none when the listing fails.
std::optional<std::string> user_from_home_root(const std::string& home_root);

// Standard output of argv (found on PATH) when it exits with status 0 within timeout;
// stopped with SIGKILL after the time-out. None on any failure.
std::optional<std::string> capture_output(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds timeout);

// What each stage of the search looks at. The two functions run only when their stage is
// reached, so a name found early spares the process list.
struct DesktopUserSources {
  std::optional<std::string> sudo_user;  // environment values; none when unset
  std::optional<std::string> logname;
  std::optional<std::string> user;
  std::function<std::optional<std::string>()> process_list;  // `ps` output, none on failure
  std::function<std::optional<std::string>()> socket_owner;  // the X socket owner's name
  std::string home_root;                                     // "/home"
};

// The process's environment, `ps`, the X socket for DISPLAY and "/home".
DesktopUserSources system_sources();

// The five stages in order; the first name found ends the search.
std::optional<std::string> detect_desktop_user(const DesktopUserSources& sources);
std::optional<std::string> detect_desktop_user();

// The home directory exported to the relaunched program: the account's home from the user
// database, or "/home/" followed by the name when the database has none.
std::string desktop_user_home(const std::string& user);

// The desktop user's runtime directory, "/run/user/" and the user id, where the user's own
// session bus listens ("bus"); empty when the user database does not know the user.
std::string desktop_user_runtime_dir(const std::string& user);

// The shell command run in the desktop user's login shell: the display environment, the
// program's directory, then the program on the user's own session bus in runtime_dir when
// that bus answers, else a session bus launcher (or the program alone) running program with
// args. Every value is quoted so that it reaches the shell as one word, unchanged.
std::string relaunch_command(const std::string& display, const std::string& user,
                             const std::string& directory, const std::string& program,
                             const std::vector<std::string>& args, const std::string& runtime_dir);

// The argument vector of `su` for a login shell of user running command.
std::vector<std::string> su_argv(const std::string& user, const std::string& command);

// What a start as root came to; a relaunch that began does not return.
enum class Demotion {
  not_root,         // not root: nothing done, nothing printed
  no_desktop_user,  // the three error lines have been printed
  cannot_start_su,  // "Cannot start su: REASON" has been printed
};

// Returns at once unless the effective user id is 0. Otherwise replaces the process by `su`
// running the relaunch command as the desktop user; returns when there is no desktop user or
// `su` cannot be started. program_path is the path the program was started by (absolute);
// command_line is the whole command line, first word included.
Demotion auto_demotion(const std::string& program_path,
                       const std::vector<std::string>& command_line);

}  // namespace guard
