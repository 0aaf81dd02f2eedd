/*
 * Judges whether the session can run a desktop program and tells the user what is missing.
 * examine_environment() only reads the environment and the home directory and collects localized
 * messages; check_environment() shows them and turns them into a verdict. Errors fail the check,
 * warnings do not. Messages go through the boxes given to set_boxes(), so that call has to come
 * before the check for a box to appear.
 */
#include "guard/environment.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "base/console.h"
#include "base/environment.h"
#include "base/installed.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "text/catalogue.h"

namespace guard {

namespace {

constexpr std::array<std::string_view, 5> GNOME_WORDS = {"gnome", "unity", "ubuntu", "budgie",
                                                         "cinnamon"};

// An unset variable and an empty one both come back as "", so callers need only one test.
std::string env_text(const char* name) { return base::environment_value(name).value_or(""); }

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold in UTF-8 text.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Matches substrings, so "ubuntu:gnome" counts; s must already be lower case, as the words are.
bool mentions_gnome_family(const std::string& s) {
  return std::any_of(GNOME_WORDS.begin(), GNOME_WORDS.end(),
                     [&](std::string_view w) { return s.find(w) != std::string::npos; });
}

// Without the variable, a bus address saved by dbus-launch under ~/.dbus/session-bus still
// lets the desktop's tools find a bus; dot-entries are not such addresses.
bool saved_bus_address_exists(const std::string& home) {
  std::error_code ec;
  // A missing or unreadable directory sets ec instead of throwing; the loop is then skipped and
  // the answer is false.
  std::filesystem::directory_iterator it(std::filesystem::path(home) / ".dbus" / "session-bus", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().rfind('.', 0) != 0) return true;
  return false;
}

// Installed at start-up; without one every finding goes to the console.
base::Installed<base::Boxes> boxes;

bool show_box(bool error, const std::string& title, const std::string& text) {
  const base::Boxes installed = boxes.get();
  return base::ask(error ? installed.error : installed.warning, title, text);
}

}  // namespace

void set_boxes(base::Boxes b) { boxes.install(std::move(b)); }

EnvironmentFindings examine_environment() {
  EnvironmentFindings found;
  // A native Wayland client needs no X display: a session without Xwayland is a desktop too.
  if (env_text("DISPLAY").empty() && env_text("WAYLAND_DISPLAY").empty())
    found.errors.push_back(text::get_message("err_no_display"));

  if (env_text("DBUS_SESSION_BUS_ADDRESS").empty()) {
    const std::string home = base::HOME_DIR.empty() ? base::home_directory() : base::HOME_DIR;
    if (!saved_bus_address_exists(home))
      found.warnings.push_back(text::get_message("warn_no_dbus"));
  }

  const std::string desktop = lower(env_text("XDG_CURRENT_DESKTOP"));
  const std::string session = lower(env_text("DESKTOP_SESSION"));
  // Either variable is enough: "KDE" with session "ubuntu" gives no warning. With "KDE" and
  // "plasma", the warning names "kde", the lowered desktop value.
  if (!mentions_gnome_family(desktop) && !mentions_gnome_family(session)) {
    const std::string name = !desktop.empty() ? desktop : !session.empty() ? session : "Unknown";
    found.warnings.push_back(text::fill(text::get_message("warn_non_gnome"), "desktop", name));
  }
  return found;
}

EnvironmentVerdict check_environment() {
  const EnvironmentFindings found = examine_environment();
  if (!found.errors.empty()) {
    const std::string title = text::get_message("env_check_title");
    // False from show_box() leads to the console, so the finding is still reported.
    if (!show_box(true, title, base::join(found.errors, "\n\n"))) {
      // Parentheses are needed: braces would make a two-character string from 60 and '='.
      const std::string separator(60, '=');
      for (const std::string& line : {separator, title, separator})
        base::write_line(line, base::Console::err);
      for (const auto& error : found.errors) base::write_line(error, base::Console::err);
    }
    // Warnings found alongside an error are not shown.
    return EnvironmentVerdict::failed;
  }
  if (!found.warnings.empty()) {
    if (!show_box(false, text::get_message("env_notice_title"),
                  base::join(found.warnings, "\n\n"))) {
      for (const auto& warning : found.warnings)
        base::write_line("[Warning] " + warning, base::Console::err);
    }
  }
  return EnvironmentVerdict::passed;
}

}  // namespace guard
