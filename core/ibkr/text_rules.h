#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidedesk::ibkr {

// Small text rules shared by the mapping and the broker operations. All are pure.

// Reads a 32-bit signed decimal integer: an optional "+" or "-" and one or more ASCII digits,
// nothing else, within the range of the type.
std::optional<int> parse_int32(std::string_view text);

// The text upper-cased (ASCII letters; other bytes are kept).
std::string upper_case(std::string_view text);

}  // namespace tidedesk::ibkr
