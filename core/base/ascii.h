#pragma once

#include <string_view>

namespace tidedesk {

// True when both texts are the same once ASCII letters are folded to one case. Other bytes must
// match exactly, whatever the process locale: header names, URL schemes, hosts and number words
// are ASCII by rule.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace tidedesk
