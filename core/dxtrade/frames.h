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

// Walks the messages of one push frame, in order. Under the stream's message-size tracking each
// message is "<length>|<message>", the length counted in UTF-16 code units (two for a character
// above U+FFFF, one for any other); while the lengths fit the text, each message is taken whole,
// so a message whose JSON strings hold "|" arrives intact. A message holding "|" that is no
// envelope (the handshake: tracking id, time, "X") is read as "|"-separated parts. From the first
// length that does not fit (it runs past the frame, ends inside a character, or is followed by
// neither the frame's end nor another "<length>|"), the rest of the frame is read as
// "|"-separated parts: empty parts and parts of digits only are skipped, a part ending in the
// digits of the next message's length gives the envelope before them.
//
// Within either form, the first part of tracking-id form is taken as the tracking id and returned;
// every other part or message is read as a WsEnvelope and handed to `on_envelope`. What is no
// envelope is dropped. With the debug switch on, each one read writes one "[ws]" line (the
// envelope taken, or why it was dropped). Keeps no state between calls; safe on any thread.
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

// The most records (list elements and text-map members, nested ones included) that the messages
// of one frame may hold in all: a frame is at most 16 MiB, but an empty record of two bytes takes
// hundreds in memory.
inline constexpr std::size_t kMaxFrameRecords = 100'000;

// The same into `split`, whose earlier messages are dropped first: a caller that splits frame
// after frame keeps one list and its memory. `readable_after`: how many bytes of the caller's
// buffer follow the frame (kFastReadSlack of core/json/json_fast.h spare the decoder a copy).
// A frame whose messages would hold more than kMaxFrameRecords records is refused whole: `split`
// is left empty and "[ws] Refused a push frame of {} bytes: it holds more than {} records" is
// written to standard error (whatever the debug switch).
void split_frame_into(std::string_view frame, SplitFrame& split, std::size_t readable_after = 0);

// The tracking id that a stream's first pushes leave: the tracking id of a frame replaces the
// kept one until a frame brought an accounts message, and afterwards only fills an empty one.
struct TrackingIdRule {
  std::string kept;             // "" while no frame brought one.
  bool after_accounts = false;  // Whether a frame taken so far brought an accounts message.

  // Takes one frame by the rule, moving its tracking id out when that is kept. True when this is
  // the first frame to bring an accounts message.
  bool take(SplitFrame& split);
};

}  // namespace tidedesk::dxtrade
