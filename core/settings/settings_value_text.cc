#include "core/settings/settings_value_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace tidedesk {
namespace {

// The shortest text that reads back as `value`, in positional notation (never an exponent).
std::string shortest_positional(double value) {
  std::string s = fmt::format("{}", value);
  const auto e = s.find_first_of("eE");
  if (e == std::string::npos)
    return s;
  const int exponent = std::atoi(s.c_str() + e + 1);
  std::string mantissa = s.substr(0, e);
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative)
    mantissa.erase(0, 1);
  std::string digits = mantissa;
  int int_len = static_cast<int>(mantissa.size());
  if (const auto dot = mantissa.find('.'); dot != std::string::npos) {
    digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
    int_len = static_cast<int>(dot);
  }
  const int point = int_len + exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, point) + "." + digits.substr(point);
  }
  return negative ? "-" + out : out;
}

}  // namespace

// A float as the reader's messages show it: always with a decimal point ("2001.0").
std::string float_for_message(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value < 0 ? "-inf" : "inf";
  std::string s = shortest_positional(value);
  if (s.find('.') == std::string::npos)
    s += ".0";
  return s;
}

// A float as a TOML value that reads back to the same value: the shortest positional form for
// magnitudes from 1e-7 up to 1e21, with ".0" on integral values so that they read back as floats,
// and the shortest exponent form outside that range ("1e300", "1.5e-130"), whose positional form
// would run to hundreds of digits.
std::string float_for_toml(double value) {
  if (std::isnan(value))
    return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value))
    return value < 0 ? "-inf" : "inf";
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-7 || magnitude >= 1e21)) {
    char buffer[64];
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string s(buffer, end);  // "1.5e-130", "1e+300", "5e-08"
    std::size_t digits = s.find('e') + 1;
    if (s[digits] == '+')
      s.erase(digits, 1);
    else if (s[digits] == '-')
      ++digits;
    while (s[digits] == '0' && digits + 1 < s.size())
      s.erase(digits, 1);
    return s;
  }
  std::string s = shortest_positional(value);
  if (s.find('.') == std::string::npos)
    s += ".0";
  return s;
}

// A TOML basic string.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace tidedesk
