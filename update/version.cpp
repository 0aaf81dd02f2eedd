/*
 * Orders two version texts and decides whether a text may be shown in an offer. A comparison
 * parses both JSON values into lists of signed digit strings, and the first differing piece from
 * the left decides. A parse failure travels up as an empty optional and ends as 0, which callers
 * cannot tell from equality. The display check is independent: text that passes it may still be
 * unreadable as a version.
 */
#include "update/version.h"

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update {

namespace {

// A piece's value kept as sign and digits, so that any length compares without overflow.
struct Number {
  bool negative = false;
  std::string digits;  // no leading zeros; empty for zero
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::optional<Number> read_piece(std::string_view piece) {
  while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
  Number n;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    n.negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  // Rejects an empty piece or a bare sign, so "1..2" and "1." are unreadable as a whole.
  if (piece.empty()) return std::nullopt;
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  while (!piece.empty() && piece.front() == '0') piece.remove_prefix(1);
  n.digits = piece;
  // Signs are compared before digits, so a negative zero would otherwise sort below zero.
  if (n.digits.empty()) n.negative = false;  // -0 is 0
  return n;
}

std::optional<std::vector<Number>> read_version(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  std::vector<Number> pieces;
  std::string_view rest = text;
  while (true) {
    const size_t dot = rest.find('.');
    std::optional<Number> n = read_piece(rest.substr(0, dot));
    if (!n) return std::nullopt;
    pieces.push_back(std::move(*n));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return pieces;
}

int compare_magnitude(const std::string& a, const std::string& b) {
  // Without leading zeros, more digits means larger: "10" beats "9", which text order would
  // reverse.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_numbers(const Number& a, const Number& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  const int m = compare_magnitude(a.digits, b.digits);
  // Among negatives the larger magnitude is older: -3 against -2 gives m = 1, returned as -1.
  return a.negative ? -m : m;
}

}  // namespace

bool offerable_version_text(std::string_view text) {
  if (text.size() > OFFER_VERSION_MAX_CHARS * 4) return false;  // more than 64 of any width
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  std::string_view line = text;
  if (line.size() >= 1 && line.back() == '\n') line.remove_suffix(1);
  // Looks at text for the "\n" already cut from line; a lone final "\r" stays and fails the loop
  // below.
  if (line.size() >= 1 && text.back() == '\n' && line.back() == '\r') line.remove_suffix(1);
  for (const char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  // The line end counts too: 64 characters plus "\n" is refused.
  return g_utf8_strlen(text.data(), static_cast<gssize>(text.size())) <=
         static_cast<glong>(OFFER_VERSION_MAX_CHARS);
}

int compare_versions(const nlohmann::json& first, const nlohmann::json& second) {
  const auto a = read_version(first);
  const auto b = read_version(second);
  if (!a || !b) return 0;
  for (size_t i = 0; i < a->size() && i < b->size(); ++i)
    if (const int c = compare_numbers((*a)[i], (*b)[i]); c != 0) return c;
  // Extra pieces win even when zero: "1.2.0" is newer than "1.2".
  if (a->size() != b->size()) return a->size() > b->size() ? 1 : -1;
  return 0;
}

}  // namespace update
