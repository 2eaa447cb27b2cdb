/*
 * Renders texts, doubles, optionals, string lists, optional string maps and millisecond durations
 * for diagnostic lines. The composite forms reuse quoted_form for texts and float_form for
 * doubles, so escaping and the kept fractional digit are each decided in one place.
 */
#include "core/base/value_forms.h"

#include <cmath>

#include <fmt/format.h>

namespace tidedesk {

std::string quoted_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string float_form(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  // fmt's shortest form prints 1.0 as "1", so ".0" is added only when neither a point nor an
  // exponent appears; 1e+20 stays as it is.
  if (text.find_first_of(".e") == std::string::npos)
    text += ".0";
  return text;
}

std::string optional_form(const std::optional<std::string>& value) {
  return value ? "Some(" + quoted_form(*value) + ")" : "None";
}

std::string optional_form(const std::optional<double>& value) {
  return value ? "Some(" + float_form(*value) + ")" : "None";
}

std::string list_form(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += quoted_form(values[i]);
  }
  return out + "]";
}

std::string optional_map_form(
    const std::optional<std::unordered_map<std::string, std::string>>& value) {
  if (!value)
    return "None";
  std::string out = "Some({";
  bool first = true;
  for (const auto& [key, text] : *value) {
    if (!first)
      out += ", ";
    first = false;
    out += quoted_form(key) + ": " + quoted_form(text);
  }
  return out + "})";
}

std::string duration_form(std::chrono::milliseconds duration) {
  // 7000 ms gives "7 s", 7500 ms gives "7500 ms", and zero gives "0 s".
  if (duration.count() % 1000 == 0)
    return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

}  // namespace tidedesk
