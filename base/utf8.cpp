#include "base/utf8.h"

#include <glib.h>

namespace base {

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

}  // namespace base
