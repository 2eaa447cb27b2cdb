#include "core/dxtrade/json_text.h"

#include <fmt/format.h>

namespace tidedesk::dxtrade {
namespace {

using nlohmann::json;

std::string scalar_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes `value` as the JSON library's pretty form with two-space indentation, and stops as soon
// as the text is longer than `max_bytes`: false then. Nesting is bounded by the reader that made
// the value.
bool write_pretty(const json& value, std::size_t level, std::size_t max_bytes, std::string& out) {
  const bool object = value.is_object();
  if ((!object && !value.is_array()) || value.empty()) {
    out += value.is_object() ? "{}" : value.is_array() ? "[]" : scalar_text(value);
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
      out += scalar_text(json(it.key()));
      out += ": ";
    }
    if (out.size() > max_bytes || !write_pretty(*it, level + 1, max_bytes, out))
      return false;
  }
  out += '\n';
  out.append(2 * level, ' ');
  out += object ? '}' : ']';
  return out.size() <= max_bytes;
}

}  // namespace

std::string value_to_text(const nlohmann::json& value) {
  if (value.is_null())
    return {};
  if (value.is_string())
    return value.get_ref<const std::string&>();
  return compact_json(value);
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pretty_json_cut(const nlohmann::json& value, std::size_t max_bytes) {
  std::string out;
  if (!write_pretty(value, 0, max_bytes, out)) {
    out.resize(max_bytes);
    out += fmt::format("\n... (cut at {} bytes)", max_bytes);
  }
  return out;
}

}  // namespace tidedesk::dxtrade
