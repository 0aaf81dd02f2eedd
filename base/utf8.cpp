#include "base/utf8.h"

#include <glib.h>

namespace base {

namespace {

// Unicode's White_Space characters: a code pasted from a web page or typed through an input
// method may carry a no-break or an ideographic space. GLib's test leaves out the vertical
// tab and the next-line character, both white space too.
bool is_white_space(long c) {
  return g_unichar_isspace(static_cast<gunichar>(c)) || c == 0x0B || c == 0x85;
}

}  // namespace

long next_char(const std::string& s, std::size_t& pos) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(pos);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  int need = 0;
  long c = 0;
  // The second byte's range; it alone rules out overlong forms, surrogates and values past
  // U+10FFFF, so a sequence is ill-formed exactly where a byte falls outside its range.
  unsigned char lower = 0x80, upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, c = b & 0x0F;
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, c = b & 0x07;
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;
  } else {
    ++pos;
    return INVALID_CHAR;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    const unsigned char lo = k == 0 ? lower : 0x80;
    const unsigned char hi = k == 0 ? upper : 0xBF;
    if (i >= s.size() || byte(i) < lo || byte(i) > hi) {
      pos = i;  // the byte that broke the sequence starts afresh
      return INVALID_CHAR;
    }
    c = (c << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return c;
}

std::string valid_utf8(const std::string& bytes) {
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    if (next_char(bytes, pos) == INVALID_CHAR)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes, start, pos - start);
  }
  return out;
}

std::string trim(const std::string& s) {
  // Bytes that form no character (a state file in another encoding) count as text, not as
  // white space.
  std::size_t first = std::string::npos;
  std::size_t last_end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const long c = next_char(s, pos);
    if (c == INVALID_CHAR || !is_white_space(c)) {
      if (first == std::string::npos) first = start;
      last_end = pos;
    }
  }
  if (first == std::string::npos) return {};
  return s.substr(first, last_end - first);
}

std::size_t char_count(const std::string& utf8) {
  return g_utf8_strlen(utf8.c_str(), static_cast<gssize>(utf8.size()));
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace base
