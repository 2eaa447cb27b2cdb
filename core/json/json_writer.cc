#include "core/json/json_writer.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace tidedesk {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using InvalidUtf8 = nlohmann::detail::error_handler_t;

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The escapes of the JSON library: a short one where JSON has it, \u00xx otherwise.
void append_escaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
}

// Writes `value` as the JSON library's pretty form with two-space indentation, and stops as soon
// as the text is longer than `max_bytes`: false then. Nesting is bounded by the reader that made
// the value. Scalars and keys are the library's own text, so numbers and escapes are its own.
template <class Json>
bool write_pretty(const Json& value, std::size_t level, std::size_t max_bytes, InvalidUtf8 invalid,
                  std::string& out) {
  const bool object = value.is_object();
  if ((!object && !value.is_array()) || value.empty()) {
    out += value.is_object() ? "{}" : value.is_array() ? "[]" : value.dump(-1, ' ', false, invalid);
    return out.size() <= max_bytes;
  }
  out += object ? "{\n" : "[\n";
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first)
      out += ",\n";
    first = false;
    out.append(2 * (level + 1), ' ');
    if (object) {
      out += Json(it.key()).dump(-1, ' ', false, invalid);
      out += ": ";
    }
    if (out.size() > max_bytes || !write_pretty(*it, level + 1, max_bytes, invalid, out))
      return false;
  }
  out += '\n';
  out.append(2 * level, ' ');
  out += object ? '}' : ']';
  return out.size() <= max_bytes;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && !needs_escape(static_cast<unsigned char>(text[i])))
    ++i;
  if (i == text.size()) {
    // Most texts need no escape: written in one piece.
    const std::size_t at = out.size();
    out.resize(at + text.size() + 2);
    char* place = out.data() + at;
    place[0] = '"';
    std::memcpy(place + 1, text.data(), text.size());
    place[text.size() + 1] = '"';
    return;
  }
  out += '"';
  std::size_t plain = 0;  // Start of the bytes not yet written, which need no escape.
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c))
      continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    append_escaped(out, c);
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

void append_json_double(std::string& out, double value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos)
    out += ".0";
}

std::string compact_json(const json& value) {
  return value.dump(-1, ' ', false, InvalidUtf8::replace);
}

std::string pretty_json_cut(const json& value, std::size_t max_bytes) {
  std::string out;
  if (!write_pretty(value, 0, max_bytes, InvalidUtf8::replace, out)) {
    out.resize(max_bytes);
    out += fmt::format("\n... (cut at {} bytes)", max_bytes);
  }
  return out;
}

Result<std::string> pretty_json(const ordered_json& value) {
  std::string out;
  try {
    write_pretty(value, 0, std::numeric_limits<std::size_t>::max(), InvalidUtf8::strict, out);
  } catch (const nlohmann::json::exception& e) {
    return CoreError(CoreError::Json{e.what()});
  }
  return out;
}

}  // namespace tidedesk
