#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tidedesk {

// The printed forms of values in diagnostic lines:
//   quoted: "text" with a double quote, a backslash and control characters escaped by a
//           backslash (\", \\, \n, \r, \t, \0, others \u{1b});
//   float:  a decimal with at least one digit after the point (1.0, 0.25), NaN, inf, -inf;
//   optional: None, or Some(value) with texts quoted and floats in float form;
//   list: ["a", "b"];  optional map: None, or Some({"k": "v", ...}) in the map's own order.
std::string quoted_form(std::string_view text);
std::string float_form(double value);
std::string optional_form(const std::optional<std::string>& value);
std::string optional_form(const std::optional<double>& value);
std::string list_form(const std::vector<std::string>& values);
std::string optional_map_form(
    const std::optional<std::unordered_map<std::string, std::string>>& value);

// A time limit in messages: "60 s" for whole seconds, "250 ms" otherwise.
std::string duration_form(std::chrono::milliseconds duration);

}  // namespace tidedesk
