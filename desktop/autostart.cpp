/*
 * Turns one tick into two files: a desktop entry that starts the program at login and a choice
 * file holding "1" or "0". The program path is quoted and escaped in layers on its way into the
 * Exec line. Reading the choice back looks only at the choice file, so an entry deleted by hand
 * still reads as ticked.
 */
#include "desktop/autostart.h"

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/paths.h"
#include "base/program.h"
#include "base/utf8.h"

namespace desktop {

namespace {

// Characters that make a Desktop Entry command word need double quotes.
constexpr char RESERVED[] = " \t\n\"'\\><~|&;$*?#()`";

// Inside double quotes only four characters stay special and need a backslash; a space, as in
// "/opt/my app", needs just the quotes.
std::string quote_word(const std::string& path) {
  if (path.find_first_of(RESERVED, 0, sizeof(RESERVED) - 1) == std::string::npos) return path;
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The key file's string escapes, applied to the whole value.
std::string escape_string(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// A literal percent sign would otherwise read as a field code.
std::string escape_field_codes(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

// Quoting comes first because a reader undoes the string escapes before it: /a$b becomes "/a\$b",
// then "/a\\$b". The argument is added last, so its space stays outside the quotes.
std::string exec_value(const std::string& program_path) {
  return escape_field_codes(escape_string(quote_word(program_path))) + " 1";
}

std::string autostart_entry(const std::string& program_path) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Exec=" +
         exec_value(program_path) +
         "\n"
         "Hidden=false\n"
         "X-GNOME-Autostart-enabled=true\n"
         "Name=VeraroVUV\n";
}

std::string autostart_entry_path() {
  return (std::filesystem::path(base::HOME_DIR) / ".config" / "autostart" / "verarovuv.desktop")
      .string();
}

void apply_autostart(bool ticked) {
  const std::string entry = autostart_entry_path();
  if (ticked) {
    // A directory that already exists is no error here.
    std::filesystem::create_directories(std::filesystem::path(entry).parent_path());
    base::write_whole_file(entry, autostart_entry(base::program_path()), 0666);
  } else {
    base::remove_if_present(entry);
  }
  base::write_whole_file(base::AUTOSTART_FILE, ticked ? "1" : "0", 0666);
}

// Empty content counts as unticked.
bool autostart_choice_ticked(const std::string& content) { return base::trim(content) == "1"; }

bool read_autostart_choice() {
  try {
    return autostart_choice_ticked(base::read_whole_file(base::AUTOSTART_FILE));
  } catch (const std::exception&) {
    return false;  // absent or unreadable: unticked
  }
}

}  // namespace desktop
