#include "core/dxtrade/frames.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/dxtrade/json_text.h"

namespace tidedesk::dxtrade {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view part) { return std::all_of(part.begin(), part.end(), is_digit); }

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Reads a part as an envelope. A part that ends in digits cannot be an envelope whole (a JSON
// object or array ends with its bracket), but the digits may be the length prefix of the next
// message of the frame: the text before them is tried first. When that fails too, the whole
// part is read for its error.
Result<WsEnvelope> read_part(std::string_view part) {
  std::size_t head = part.size();
  while (head > 0 && is_digit(part[head - 1]))
    --head;
  if (head > 0 && head < part.size()) {
    auto trimmed = read_ws_envelope(part.substr(0, head));
    if (trimmed.ok())
      return trimmed;
  }
  return read_ws_envelope(part);
}

void read_envelope_part(std::string_view part, const std::function<void(WsEnvelope)>& on_envelope) {
  auto envelope = read_part(part);
  if (envelope.ok()) {
    debug_line([&] {
      return fmt::format("[ws] Got message type={} accountId={}", envelope->type,
                         compact_json(envelope->accountId));
    });
    on_envelope(std::move(envelope).value());
    return;
  }
  if (part.front() == '{') {
    debug_line([&] {
      const auto* json_error = envelope.error().get_if<CoreError::Json>();
      return fmt::format("[ws] Failed to parse envelope: {} | raw: {}",
                         json_error ? json_error->message : envelope.error().message(),
                         cut_chars(part, 300));
    });
    return;
  }
  debug_line([&] {
    return fmt::format("[ws] Non-JSON frame part ({} chars): {}", char_count(part),
                       cut_chars(part, 200));
  });
}

}  // namespace

bool is_tracking_id(std::string_view part) {
  return part.size() == 36 && std::all_of(part.begin(), part.end(), [](char c) {
           return c == '-' || is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<std::string> for_each_frame_envelope(
    std::string_view frame, const std::function<void(WsEnvelope)>& on_envelope) {
  std::optional<std::string> tracking_id;
  std::size_t start = 0;
  while (start <= frame.size()) {
    const std::size_t bar = frame.find('|', start);
    const std::size_t end = bar == std::string_view::npos ? frame.size() : bar;
    const std::string_view part = frame.substr(start, end - start);
    start = end + 1;
    if (part.empty() || all_digits(part))
      continue;
    if (!tracking_id && is_tracking_id(part)) {
      tracking_id.emplace(part);
      continue;
    }
    read_envelope_part(part, on_envelope);
  }
  return tracking_id;
}

SplitFrame split_frame(std::string_view frame) {
  SplitFrame split;
  split.tracking_id = for_each_frame_envelope(frame, [&](WsEnvelope envelope) {
    split.messages.push_back(decode_message(std::move(envelope)));
  });
  return split;
}

}  // namespace tidedesk::dxtrade
