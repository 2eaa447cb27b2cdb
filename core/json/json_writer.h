#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/result.h"

namespace tidedesk {

// The JSON writers: every JSON text the program makes is written here, in the forms of the JSON
// library (nlohmann), so that a value gives the same text whichever code writes it.

// The pieces for writers of values that are not generic values (the fast reader's compact text).
// A text as a JSON string: double quote and backslash escaped, \b \f \n \r \t for those control
// characters and \u00xx for the others, every other byte as it is. The text must be valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

template <class Integer>
void append_json_integer(std::string& out, Integer value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// A double in the shortest text that reads back as the same double, and as a floating-point
// number: 5.0, not 5. (The digits may differ from the JSON library's, as 1e+15 for its
// 1000000000000000.0; the value never does.)
void append_json_double(std::string& out, double value);

// The compact JSON text of a value, without blanks; a string keeps its double quotes. Never
// fails: text that is not valid UTF-8 is written with replacement characters.
std::string compact_json(const nlohmann::json& value);

// The pretty JSON text of a value (two-space indentation), at most `max_bytes` long: a longer
// text is cut there and followed by "\n... (cut at {max_bytes} bytes)". The cut bounds what a
// value of a few megabytes can grow into (every level adds two blanks to each of its lines).
// Never fails: text that is not valid UTF-8 is written with replacement characters.
std::string pretty_json_cut(const nlohmann::json& value, std::size_t max_bytes);

// The pretty JSON text of a value whose members keep the order they were added in, the same
// text as the JSON library's dump(2). Fails with CoreError::Json, holding the JSON library's
// error text, when a text in it is not valid UTF-8.
Result<std::string> pretty_json(const nlohmann::ordered_json& value);

}  // namespace tidedesk
