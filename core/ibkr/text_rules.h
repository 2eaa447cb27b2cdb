#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidedesk::ibkr {

// Small text rules shared by the mapping and the broker operations. All are pure.

// Reads a decimal floating-point number: an optional sign, then digits with an optional fraction
// and exponent, or one of the words inf, infinity and nan in any letter case. Blanks, group
// separators, hexadecimal forms and anything after the number are refused.
std::optional<double> parse_decimal(std::string_view text);

// Reads a 32-bit signed decimal integer: an optional "+" or "-" and one or more ASCII digits,
// nothing else, within the range of the type.
std::optional<int> parse_int32(std::string_view text);

// The text upper-cased (ASCII letters; other bytes are kept).
std::string upper_case(std::string_view text);

}  // namespace tidedesk::ibkr
