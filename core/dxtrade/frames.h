#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tidedesk::dxtrade
