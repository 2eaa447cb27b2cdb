/*
 * Checks and converts short pieces of text: a strict decimal reader for 32-bit integers that
 * rejects any stray character, and an ASCII upper-caser.
 */
#include "core/ibkr/text_rules.h"

#include <charconv>

namespace tidedesk::ibkr {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int> parse_int32(std::string_view text) {
  std::string_view s = text;
  std::string_view digits = s;
  // A leading '+' is stripped from `s` because std::from_chars rejects it; a '-' stays in `s` for
  // from_chars and is only dropped from `digits`.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    digits = s;
  } else if (!s.empty() && s.front() == '-') {
    digits.remove_prefix(1);
  }
  if (digits.empty())
    return std::nullopt;
  // Rejects a second sign, spaces and dots, such as "+-5", " 12" or "1.0", which from_chars might
  // otherwise read in part.
  for (char c : digits) {
    if (!is_digit(c))
      return std::nullopt;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Values past the int range, such as "2147483648", give result_out_of_range here.
  if (ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return value;
}

std::string upper_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace tidedesk::ibkr
