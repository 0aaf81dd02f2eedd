// Environment check: which errors and warnings each environment gives (a table), and what
// the check does with them when no box can be shown: the console forms and exit statuses,
// observed in a forked child so that its exit does not end the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "guard/environment.h"
#include "tests/support/support.h"
#include "text/catalogue.h"

using nlohmann::json;
using test_support::TempDir;
using test_support::write_file;

namespace {

using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Each message is a short marker word, so the expected lists do not depend on the wording of any
// real catalogue. The desktop placeholder stands twice in its message so that a replacement
// stopping at the first occurrence fails the comparison.
const json FIXTURE_TABLE = {{"messages",
                             {{"err_no_display", "NODISPLAY"},
                              {"warn_no_dbus", "NODBUS"},
                              {"warn_non_gnome", "NOTGNOME {desktop} / {desktop}"},
                              {"env_check_title", "CHECK"},
                              {"env_notice_title", "NOTICE"}}}};

// Cleared before each case, so that the desktop session running the tests cannot change a result.
const char* const ALL_VARS[] = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP",
                                "DESKTOP_SESSION", "WAYLAND_DISPLAY"};

// A home directory, the catalogue fixture and a controlled environment for one case.
struct EnvFixture {
  TempDir home;
  // Keeps the overrides in force until the fixture is destroyed, so the fixture has to outlive the
  // call under test.
  std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
  // Member initialisers run before the constructor body, so this holds the table as it was before
  // the fixture replaced it.
  json saved_table = text::lang_data;

  EnvFixture(const Vars& vars, const std::vector<std::string>& bus_entries) {
    base::set_paths(home.path);
    env.push_back(std::make_unique<test_support::ScopedEnv>("HOME", home.path.c_str()));
    // The clearing must come before the case's own values; the other way round it would wipe them.
    for (const char* name : ALL_VARS)
      env.push_back(std::make_unique<test_support::ScopedEnv>(name, nullptr));
    // A missing value is passed as null, the same as the clearing above, while an empty string is
    // passed as "". That keeps "unset" and "set but empty" apart as two different inputs.
    for (const auto& [name, value] : vars)
      env.push_back(
          std::make_unique<test_support::ScopedEnv>(name, value ? value->c_str() : nullptr));
    for (const auto& entry : bus_entries) write_file(home / (".dbus/session-bus/" + entry), "x");
    // With no entries the directory still exists, so these cases meet an empty directory and not a
    // missing one.
    if (bus_entries.empty()) std::filesystem::create_directories(home / ".dbus/session-bus");
    text::lang_data = FIXTURE_TABLE;
  }
  // The table is a global that outlives the fixture, so it is put back for whichever test runs
  // next in this process.
  ~EnvFixture() { text::lang_data = saved_table; }
};

const std::pair<std::string, std::optional<std::string>> DISPLAY_OK{"DISPLAY", ":0"};
const std::pair<std::string, std::optional<std::string>> BUS_OK{"DBUS_SESSION_BUS_ADDRESS",
                                                                "unix:path=/run/bus"};
const std::pair<std::string, std::optional<std::string>> GNOME{"XDG_CURRENT_DESKTOP", "GNOME"};

struct FindingCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // characters GoogleTest accepts there.
  const char* name;
  Vars vars;
  std::vector<std::string> bus_entries;  // files in ~/.dbus/session-bus
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

class Findings : public ::testing::TestWithParam<FindingCase> {};

TEST_P(Findings, MatchEnvironment) {
  const FindingCase& c = GetParam();
  EnvFixture fixture(c.vars, c.bus_entries);
  const guard::EnvironmentFindings found = guard::examine_environment();
  // Whole vectors are compared, so an extra, missing or reordered message fails as well as a wrong
  // one.
  EXPECT_EQ(found.errors, c.errors);
  EXPECT_EQ(found.warnings, c.warnings);
}

// Names are matched whatever their case and reported in lower case: "KDE" fills both placeholders
// and gives "NOTGNOME kde / kde". XDG_CURRENT_DESKTOP is the name reported when both are set,
// DESKTOP_SESSION when the former is empty, and "Unknown" when neither is set. "{DESKTOP}" lowers
// to the placeholder itself, so a replacement that rescanned its own output might never end. Among
// the bus entries, names starting with a dot do not count, but one other file is enough to drop
// the warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, Findings,
    ::testing::Values(
        FindingCase{"AllPresent", {DISPLAY_OK, BUS_OK, GNOME}, {}, {}, {}},
        FindingCase{"DisplayUnset", {BUS_OK, GNOME}, {}, {"NODISPLAY"}, {}},
        FindingCase{"DisplayEmpty", {{"DISPLAY", ""}, BUS_OK, GNOME}, {}, {"NODISPLAY"}, {}},
        FindingCase{"WaylandOnly", {{"WAYLAND_DISPLAY", "wayland-0"}, BUS_OK, GNOME}, {}, {}, {}},
        FindingCase{"BothEmpty",
                    {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, BUS_OK, GNOME},
                    {},
                    {"NODISPLAY"},
                    {}},
        FindingCase{"BusUnsetNoSavedAddress", {DISPLAY_OK, GNOME}, {}, {}, {"NODBUS"}},
        FindingCase{"BusEmptyOnlyDotEntries",
                    {DISPLAY_OK, {"DBUS_SESSION_BUS_ADDRESS", ""}, GNOME},
                    {".hidden", ".lock"},
                    {},
                    {"NODBUS"}},
        FindingCase{"BusUnsetSavedAddress", {DISPLAY_OK, GNOME}, {".x", "0a1b2c-0"}, {}, {}},
        FindingCase{"UbuntuGnome",
                    {DISPLAY_OK, BUS_OK, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}},
                    {},
                    {},
                    {}},
        FindingCase{
            "XfceInXubuntuSession",
            {DISPLAY_OK, BUS_OK, {"XDG_CURRENT_DESKTOP", "XFCE"}, {"DESKTOP_SESSION", "xubuntu"}},
            {},
            {},
            {}},
        FindingCase{"SessionUpperCase",
                    {DISPLAY_OK, BUS_OK, {"DESKTOP_SESSION", "BUDGIE-DESKTOP"}},
                    {},
                    {},
                    {}},
        FindingCase{"CinnamonWord",
                    {DISPLAY_OK, BUS_OK, {"XDG_CURRENT_DESKTOP", "X-Cinnamon"}},
                    {},
                    {},
                    {}},
        FindingCase{
            "UnityWord", {DISPLAY_OK, BUS_OK, {"XDG_CURRENT_DESKTOP", "Unity:Unity7"}}, {}, {}, {}},
        FindingCase{"KdeNamedInLowerCase",
                    {DISPLAY_OK, BUS_OK, {"XDG_CURRENT_DESKTOP", "KDE"}},
                    {},
                    {},
                    {"NOTGNOME kde / kde"}},
        FindingCase{
            "DesktopBeforeSession",
            {DISPLAY_OK, BUS_OK, {"XDG_CURRENT_DESKTOP", "LXQt"}, {"DESKTOP_SESSION", "Plasma"}},
            {},
            {},
            {"NOTGNOME lxqt / lxqt"}},
        FindingCase{
            "SessionWhenNoDesktop",
            {DISPLAY_OK, BUS_OK, {"XDG_CURRENT_DESKTOP", ""}, {"DESKTOP_SESSION", "Plasma"}},
            {},
            {},
            {"NOTGNOME plasma / plasma"}},
        FindingCase{"NeitherSet", {DISPLAY_OK, BUS_OK}, {}, {}, {"NOTGNOME Unknown / Unknown"}},
        FindingCase{"PlaceholderInName",
                    {DISPLAY_OK, BUS_OK, {"XDG_CURRENT_DESKTOP", "{DESKTOP}"}},
                    {},
                    {},
                    {"NOTGNOME {desktop} / {desktop}"}},
        FindingCase{"BothWarningsBusFirst",
                    {DISPLAY_OK, {"XDG_CURRENT_DESKTOP", "KDE"}},
                    {},
                    {},
                    {"NODBUS", "NOTGNOME kde / kde"}},
        FindingCase{"EverythingMissing",
                    {{"XDG_CURRENT_DESKTOP", "KDE"}},
                    {},
                    {"NODISPLAY"},
                    {"NODBUS", "NOTGNOME kde / kde"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What check_environment does in a child: 1 when it found the environment unusable, 100 when
// the program may go on, and what it wrote on standard error.
struct Outcome {
  // Stays at -1 if the child did not end in time; a real exit or signal gives zero or more, so the
  // two cannot be confused.
  int status = -1;
  std::string stderr_text;
};

// The child needs no arguments for the case: fork copies the environment and the message table
// that the fixture has already set up.
Outcome run_check_in_child(const EnvFixture& fixture) {
  const std::string err_path = fixture.home / "stderr.txt";
  // Output still buffered here would be copied into the child and written a second time by the
  // child's own flush.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);  // a box that somehow opened must not hang the test
    const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    const guard::EnvironmentVerdict verdict = guard::check_environment();
    // Needed because _exit does not flush stdio buffers. It is used since a normal exit would also
    // run the exit handlers inherited from the test runner.
    std::fflush(nullptr);
    // The statuses main gives them: 1 after an error; going on is told by 100.
    _exit(verdict == guard::EnvironmentVerdict::failed ? 1 : 100);
  }
  Outcome out;
  int raw = 0;
  // 1000 polls of 20 ms each; WNOHANG makes waitpid return at once while the child is still
  // running.
  for (int i = 0; i < 1000; ++i) {  // at most 20 s
    if (waitpid(pid, &raw, WNOHANG) == pid) {
      // A death by signal is reported as 128 plus its number, so the alarm (SIGALRM, 14) gives
      // 142, which matches neither 1 nor 100.
      out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child outlasted the polling. It is killed and then reaped, so no process is left behind,
  // and the status of -1 makes the test fail.
  if (out.status < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &raw, 0);
  }
  // Read only once the child has ended, so the text is complete.
  out.stderr_text = test_support::read_file(err_path);
  return out;
}

struct ConsoleCase {
  const char* name;
  Vars vars;
  int status;
  // The whole of standard error, compared exactly, so stray output from the child also fails the
  // case.
  std::string stderr_text;
};

class ConsoleForm : public ::testing::TestWithParam<ConsoleCase> {};

// ":99999" names a display no X server serves, so no box can be shown.
TEST_P(ConsoleForm, WhenNoBoxCanBeShown) {
  const ConsoleCase& c = GetParam();
  EnvFixture fixture(c.vars, {});
  const Outcome out = run_check_in_child(fixture);
  EXPECT_EQ(out.status, c.status);
  EXPECT_EQ(out.stderr_text, c.stderr_text);
}

const std::string SEPARATOR(60, '=');

// In the first case the bus and desktop warnings would apply too, yet only the error is printed,
// under its title. ":99999" is not empty, so it raises no display error although nothing answers
// there; the warnings then come out one per line without a title, and the program may go on.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleForm,
    ::testing::Values(ConsoleCase{"NoDisplayOnlyTheError",
                                  {{"XDG_CURRENT_DESKTOP", "KDE"}},
                                  1,
                                  SEPARATOR + "\nCHECK\n" + SEPARATOR + "\nNODISPLAY\n"},
                      ConsoleCase{"EmptyDisplay",
                                  {{"DISPLAY", ""}, BUS_OK, GNOME},
                                  1,
                                  SEPARATOR + "\nCHECK\n" + SEPARATOR + "\nNODISPLAY\n"},
                      ConsoleCase{"WarningsGoOn",
                                  {{"DISPLAY", ":99999"}, {"XDG_CURRENT_DESKTOP", "KDE"}},
                                  100,
                                  "[Warning] NODBUS\n[Warning] NOTGNOME kde / kde\n"},
                      ConsoleCase{"NothingToSay", {{"DISPLAY", ":99999"}, BUS_OK, GNOME}, 100, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
