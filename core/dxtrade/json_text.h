#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tidedesk::dxtrade {

// A generic JSON value as one text, for ids that DXtrade sends as strings or as numbers:
// null gives the empty text, a string its own text unchanged, a number its JSON text (42, -7,
// 1.5, 100.0 for a double written 1e2), and true, false, an array or an object its compact JSON
// text (members of an object in byte-wise order of their keys). Never fails. The rule of
// optional_string_or_number (core/trading/record_json.h), but with null as the empty text.
std::string value_to_text(const nlohmann::json& value);

}  // namespace tidedesk::dxtrade
