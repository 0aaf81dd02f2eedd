#include "app/startup.h"

#include <glib.h>
#include <glibmm/convert.h>

#include <filesystem>
#include <stdexcept>

#include "app/constants.h"
#include "app/files.h"

namespace app {

namespace {

// Unicode's White_Space characters: a code pasted from a web page or typed through an input
// method may carry a no-break or an ideographic space. GLib's test leaves out the vertical
// tab and the next-line character, both white space too.
bool is_white_space(gunichar c) { return g_unichar_isspace(c) || c == 0x0B || c == 0x85; }

}  // namespace

std::string trim(const std::string& s) {
  // Walked forwards character by character; a byte that starts no valid UTF-8 sequence
  // (a state file in another encoding) counts as one character that is not white space.
  std::size_t first = std::string::npos;
  std::size_t last_end = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const gunichar c =
        g_utf8_get_char_validated(s.data() + pos, static_cast<gssize>(s.size() - pos));
    const bool valid = c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2);
    const std::size_t next =
        valid ? static_cast<std::size_t>(g_utf8_next_char(s.data() + pos) - s.data()) : pos + 1;
    if (!valid || !is_white_space(c)) {
      if (first == std::string::npos) first = pos;
      last_end = next;
    }
    pos = next;
  }
  if (first == std::string::npos) return {};
  return s.substr(first, last_end - first);
}

std::size_t char_count(const std::string& utf8) {
  return g_utf8_strlen(utf8.c_str(), static_cast<gssize>(utf8.size()));
}

namespace {

bool exists_or_throw(const std::string& path) {
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec);
  if (ec) throw std::runtime_error("cannot examine " + path + ": " + ec.message());
  return present;
}

std::string read_locale_text(const std::string& path) {
  const std::string bytes = read_whole_file(path);
  // The code is stored in the locale's encoding; carry it as UTF-8 inside the program.
  std::string text;
  try {
    text = Glib::locale_to_utf8(bytes);
  } catch (const Glib::Error& e) {
    throw std::runtime_error(path + " is not valid text: " + e.what().raw());
  }
  if (text.find('\0') != std::string::npos)
    throw std::runtime_error(path + " is not valid text: it holds a NUL character");
  return text;
}

// A file this large holds no code anyone typed; it is neither read nor shown nor sent.
bool too_large_for_a_code(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error("cannot examine " + path + ": " + ec.message());
  return size > MAX_CODE_BYTES;
}

}  // namespace

SavedLogin read_saved_login() {
  SavedLogin saved;
  if (exists_or_throw(UUID_FILE) && !too_large_for_a_code(UUID_FILE))
    saved.saved_uuid = trim(read_locale_text(UUID_FILE));
  saved.auto_login_enabled = exists_or_throw(AUTO_LOGIN_FILE);
  return saved;
}

bool auto_login_applies(const SavedLogin& saved) {
  return saved.auto_login_enabled && char_count(saved.saved_uuid) > 5;
}

}  // namespace app
