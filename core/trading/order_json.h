#pragma once

#include <string>

#include "core/base/result.h"
#include "core/trading/records.h"

namespace tidedesk {

// One order as indented JSON text (two blanks per level, no line end after the closing brace):
// the first 23 fields of Order in declaration order, each key always written (null when absent),
// `legs` as null, [] or an array of leg objects with their eight keys. orderId and orderChainId
// are strings; floats are written in shortest round-trip form with ".0" kept for integral values,
// and a float that is not finite is written as null. `instruments`, `createdTime`,
// `modifiedTime` and `lastFillTime` are never written. Fails with CoreError::Json only when the
// JSON writer refuses a text (one that is not valid UTF-8).
Result<std::string> write_order_json(const Order& order);

}  // namespace tidedesk
