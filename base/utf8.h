// UTF-8 text: white space, character counts and decoding.
#pragma once

#include <cstddef>
#include <string>

namespace base {

// White space removed at both ends: every Unicode white space character, such as the
// no-break space U+00A0 and the ideographic space U+3000. Invalid UTF-8 is kept as it is.
std::string trim(const std::string& s);

// Number of characters of a UTF-8 text.
std::size_t char_count(const std::string& utf8);

}  // namespace base
