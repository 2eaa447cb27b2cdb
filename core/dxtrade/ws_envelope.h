#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/result.h"
#include "core/json/json_fast.h"

namespace tidedesk::dxtrade {

// The JSON envelope of one DXtrade push message. `accountId` and `body` are kept unread, as
// generic JSON values; each is JSON null when the envelope leaves it out.
struct WsEnvelope {
  std::string type;
  nlohmann::json accountId;
  nlohmann::json body;

  bool operator==(const WsEnvelope&) const = default;
};

// Reads one envelope from a whole JSON text (white space around it allowed): either an object
// with the keys "type" (a string, required), "accountId" and "body" (any value), other keys
// skipped and a known key given twice refused; or an array of those three fields by position, one
// or two elements leaving the rest null. Nesting deeper than 128 levels is refused. On failure
// the error is CoreError::Json carrying the reader's text (for example "missing field `type` at
// line 1 column 12").
Result<WsEnvelope> read_ws_envelope(std::string_view text);

// The nesting limit of an envelope text, in levels of arrays and objects.
inline constexpr std::size_t kMaxEnvelopeDepth = 128;

// An envelope as the fast reader sees it (core/json_fast.h): the type's text and the values of
// "accountId" and "body", absent where the key is. Valid only while its document lives.
struct FastEnvelope {
  std::string_view type;
  std::optional<FastValue> accountId;
  std::optional<FastValue> body;
};

// Reads an envelope from the root of a fast document (parsed with kMaxEnvelopeDepth) by the rules
// of read_ws_envelope. False wherever read_ws_envelope would refuse the text.
bool read_ws_envelope_fast(FastValue root, FastEnvelope& out);

}  // namespace tidedesk::dxtrade
