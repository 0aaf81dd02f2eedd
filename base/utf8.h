// UTF-8 text: decoding, white space, character counts and joining.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// What next_char gives for bytes that form no character.
inline constexpr long INVALID_CHAR = -1;

// The character whose UTF-8 form starts at pos (< s.size()), with pos moved past it. Bytes
// that form no character (overlong forms, surrogates and values past U+10FFFF included) give
// INVALID_CHAR, with pos moved past the maximal ill-formed subpart there: the lead byte and
// the continuation bytes that could still have completed it. So a broken sequence never
// swallows the well-formed text after it, and every byte it leaves on its own is one that
// starts no character either.
long next_char(const std::string& s, std::size_t& pos);

// The bytes as valid UTF-8: each maximal ill-formed subpart (see next_char) becomes one
// U+FFFD. GLib's g_utf8_make_valid replaces byte by byte instead.
std::string valid_utf8(const std::string& bytes);

// White space removed at both ends: every Unicode white space character, such as the
// no-break space U+00A0 and the ideographic space U+3000. Invalid UTF-8 is kept as it is.
std::string trim(const std::string& s);

// Number of characters of a UTF-8 text.
std::size_t char_count(const std::string& utf8);

// The parts in order with separator between each two ("" for none, the part alone for one).
std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace base
