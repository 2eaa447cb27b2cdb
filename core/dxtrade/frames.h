#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dxtrade/push_decode.h"
#include "core/dxtrade/ws_envelope.h"

namespace tidedesk::dxtrade {

// True for a frame part of exactly 36 bytes, each a hyphen, a digit or a hex letter (either
// case): the form of the connection's tracking id. Where the hyphens stand is not checked.
bool is_tracking_id(std::string_view part);

// Walks the "|"-separated parts of one push frame, in order. Empty parts and parts of digits
// only (length prefixes and counters) are skipped; the first part of tracking-id form is taken
// as the tracking id and returned; every other part is read as a WsEnvelope and handed to
// `on_envelope`. With the message-size tracking of the stream, a message's JSON text is directly
// followed by the length of the next message in the same part; such a part gives its envelope and
// the trailing digits are set aside, so every message of a frame that holds several arrives, in
// frame order. A part that is no envelope is dropped. With the debug switch on, each part read
// writes one "[ws]" line (the envelope taken, or why the part was dropped). Keeps no state between
// calls; safe on any thread.
std::optional<std::string> for_each_frame_envelope(
    std::string_view frame, const std::function<void(WsEnvelope)>& on_envelope);

// What one frame carried: its tracking id, if any, and its messages in frame order.
struct SplitFrame {
  std::optional<std::string> tracking_id;
  std::vector<WsMessage> messages;
};

// Splits one frame (see for_each_frame_envelope) and decodes each envelope as it is met, so the
// decoder's debug lines follow the line of their envelope. Never fails; what it cannot use it
// drops.
SplitFrame split_frame(std::string_view frame);

}  // namespace tidedesk::dxtrade
