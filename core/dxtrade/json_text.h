#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace tidedesk::dxtrade {

// A generic JSON value as one text, for ids that DXtrade sends as strings or as numbers:
// null gives the empty text, a string its own text unchanged, a number its JSON text (42, -7,
// 1.5, 100.0 for a double written 1e2), and true, false, an array or an object its compact JSON
// text (members of an object in byte-wise order of their keys). Never fails.
std::string value_to_text(const nlohmann::json& value);

// The compact JSON text of a value, without blanks; a string keeps its double quotes. Never
// fails: text that is not valid UTF-8 is written with replacement characters.
std::string compact_json(const nlohmann::json& value);

// The pretty JSON text of a value (two-space indentation), at most `max_bytes` long: a longer
// text is cut there and followed by "\n... (cut at {max_bytes} bytes)". The cut bounds what a
// value of a few megabytes can grow into (every level adds two blanks to each of its lines).
// Never fails.
std::string pretty_json_cut(const nlohmann::json& value, std::size_t max_bytes);

}  // namespace tidedesk::dxtrade
