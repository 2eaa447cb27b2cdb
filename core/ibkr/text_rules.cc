#include "core/ibkr/text_rules.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace tidedesk::ibkr {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i])
      return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when the text (sign already removed) is digits with an optional fraction and exponent,
// with at least one digit before the exponent.
bool is_plain_number(std::string_view s) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) {
    ++i;
    ++digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      ++i;
      ++digits;
    }
  }
  if (digits == 0)
    return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
      ++i;
      ++exponent_digits;
    }
    if (exponent_digits == 0)
      return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  bool negative = false;
  std::string_view s = text;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  double value = 0;
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(s, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (is_plain_number(s)) {
    // strtod gives the rounded value also where from_chars reports a range error (1e400 -> inf,
    // 1e-400 -> 0); the text is known to be a plain decimal number here.
    std::string copy(s);
    value = std::strtod(copy.c_str(), nullptr);
  } else {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<int> parse_int32(std::string_view text) {
  std::string_view s = text;
  std::string_view digits = s;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    digits = s;
  } else if (!s.empty() && s.front() == '-') {
    digits.remove_prefix(1);
  }
  if (digits.empty())
    return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c))
      return std::nullopt;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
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
