#pragma once

#include <cstdint>
#include <string>

namespace tidedesk {

// Epoch milliseconds as "%Y-%m-%dT%H:%M:%SZ" in UTC, whole seconds (the milliseconds are
// dropped). The empty text when the instant cannot be written: years beyond +-32767, and negative
// counts that are not whole seconds. Years 0 to 9999 take four digits; others carry a sign and at
// least four digits ("-0001", "+10000").
std::string format_epoch_ms_utc(std::int64_t ms);

}  // namespace tidedesk
