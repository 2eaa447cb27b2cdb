#include "core/dxtrade/frames.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/base/debug.h"
#include "core/base/output.h"
#include "core/base/utf8.h"
#include "core/json/json_writer.h"
#include "core/json/record_budget.h"

namespace tidedesk::dxtrade {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view part) { return std::all_of(part.begin(), part.end(), is_digit); }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the longest prefix of bytes below 0x80, 32 bytes at a time.
std::size_t ascii_prefix(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::size_t i = 0;
  for (; i + 32 <= text.size(); i += 32) {
    std::uint64_t words[4];
    std::memcpy(words, text.data() + i, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) & kHighBits)
      break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
    ++i;
  return i;
}

std::size_t digits_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_digit(text[pos]))
    ++pos;
  return pos;
}

bool starts_length_prefix(std::string_view text, std::size_t pos) {
  const std::size_t end = digits_end(text, pos);
  return end > pos && end < text.size() && text[end] == '|';
}

// One message of a frame under the stream's message-size tracking: "<length>|<message>", the
// length counted in UTF-16 code units as the server's strings count them (two for a character
// above U+FFFF, one for any other).
struct FramedMessage {
  std::string_view text;
  std::size_t end;  // Where the frame goes on after the message.
};

// The message announced at `pos`, when its length fits the frame: the length ends on a character
// boundary, within the frame, and the frame either ends there or goes on with another
// "<length>|". Anything else is no framed message.
std::optional<FramedMessage> framed_message_at(std::string_view frame, std::size_t pos) {
  const std::size_t bar = digits_end(frame, pos);
  if (bar == pos || bar >= frame.size() || frame[bar] != '|')
    return std::nullopt;
  const std::size_t start = bar + 1;
  // Every code unit takes at least one byte, which also bounds the digits read.
  std::size_t units = 0;
  for (std::size_t i = pos; i < bar; ++i) {
    units = units * 10 + static_cast<std::size_t>(frame[i] - '0');
    if (units > frame.size() - start)
      return std::nullopt;
  }
  std::size_t end = start;
  // Text below U+0080 is one unit per byte; most messages are all of it.
  end += ascii_prefix(frame.substr(start, units));
  units -= end - start;
  while (units > 0) {
    if (end >= frame.size())
      return std::nullopt;
    const std::size_t char_units = static_cast<unsigned char>(frame[end]) >= 0xF0 ? 2 : 1;
    if (char_units > units)
      return std::nullopt;  // The length would end inside a surrogate pair.
    units -= char_units;
    ++end;
    while (end < frame.size() && is_continuation(frame[end]))
      ++end;
  }
  if (end < frame.size() && !starts_length_prefix(frame, end))
    return std::nullopt;
  return FramedMessage{frame.substr(start, end - start), end};
}

// Walks one frame: the length-framed messages while their lengths fit, then, from the first
// length that does not fit (or a frame without lengths), the "|"-separated parts of the rest.
// `Read` reads one text as an envelope and hands on what it gives, returning false (and handing
// nothing on) when the text is no envelope.
template <class Read>
class FrameWalker {
 public:
  explicit FrameWalker(Read& read) : read_(read) {}

  std::optional<std::string> walk(std::string_view frame) {
    std::size_t pos = 0;
    while (pos < frame.size()) {
      const auto framed = framed_message_at(frame, pos);
      if (!framed) {
        parts(frame.substr(pos));
        break;
      }
      message(framed->text);
      pos = framed->end;
    }
    return std::move(tracking_id_);
  }

 private:
  void message(std::string_view text) {
    if (text.find('|') == std::string_view::npos) {
      part(text, false);
      return;
    }
    // A JSON text with bars inside its strings; failing that, a control message such as the
    // handshake, whose fields are bar-separated parts.
    if (!read_(text))
      parts(text);
  }

  void parts(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t bar = text.find('|', start);
      const std::size_t end = bar == std::string_view::npos ? text.size() : bar;
      part(text.substr(start, end - start), true);
      start = end + 1;
    }
  }

  // Without the lengths, the length of the next message stands directly behind the JSON text of
  // a message in the same part (`may_end_in_length`): the text before such digits is tried first.
  void part(std::string_view part, bool may_end_in_length) {
    if (part.empty() || all_digits(part))
      return;
    if (!tracking_id_ && is_tracking_id(part)) {
      tracking_id_.emplace(part);
      return;
    }
    if (may_end_in_length) {
      std::size_t head = part.size();
      while (head > 0 && is_digit(part[head - 1]))
        --head;
      if (head > 0 && head < part.size() && read_(part.substr(0, head)))
        return;
    }
    if (!read_(part))
      report_dropped(part);
  }

  static void report_dropped(std::string_view part) {
    if (part.front() == '{') {
      debug_line([&] {
        const auto envelope = read_ws_envelope(part);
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

  Read& read_;
  std::optional<std::string> tracking_id_;
};

// Reads one text as an envelope the general way, writing the debug line of an envelope taken.
std::optional<WsEnvelope> read_envelope(std::string_view text) {
  auto envelope = read_ws_envelope(text);
  if (!envelope.ok())
    return std::nullopt;
  debug_line([&] {
    return fmt::format("[ws] Got message type={} accountId={}", envelope->type,
                       compact_json(envelope->accountId));
  });
  return std::move(envelope).value();
}

}  // namespace

bool is_tracking_id(std::string_view part) {
  return part.size() == 36 && std::all_of(part.begin(), part.end(), [](char c) {
           return c == '-' || is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<std::string> for_each_frame_envelope(
    std::string_view frame, const std::function<void(WsEnvelope)>& on_envelope) {
  auto read = [&](std::string_view text) {
    auto envelope = read_envelope(text);
    if (!envelope)
      return false;
    on_envelope(std::move(*envelope));
    return true;
  };
  return FrameWalker(read).walk(frame);
}

SplitFrame split_frame(std::string_view frame) {
  SplitFrame split;
  split_frame_into(frame, split);
  return split;
}

void split_frame_into(std::string_view frame, SplitFrame& split, std::size_t readable_after) {
  split.messages.clear();
  RecordBudget budget(kMaxFrameRecords);
  // The fast path writes no lines of its own, so with the debug switch on every text takes the
  // general one.
  const bool fast = !debug_enabled();
  auto read = [&](std::string_view text) {
    // What follows a refusal is not even read.
    if (budget.exceeded())
      return true;
    if (fast) {
      // A message's text lies within the frame, so what follows it is readable too.
      const auto after =
          static_cast<std::size_t>(frame.data() + frame.size() - (text.data() + text.size()));
      const std::size_t left = budget.left();
      if (auto message = decode_envelope_text_fast(text, after + readable_after)) {
        split.messages.push_back(std::move(*message));
        return true;
      }
      if (budget.exceeded())
        return true;
      budget.reset_left(left);
    }
    auto envelope = read_envelope(text);
    if (!envelope)
      return false;
    split.messages.push_back(decode_message(std::move(*envelope)));
    return true;
  };
  split.tracking_id = FrameWalker(read).walk(frame);
  if (budget.exceeded()) {
    split.messages.clear();
    split.tracking_id.reset();
    write_stderr(
        fmt::format("[ws] Refused a push frame of {} bytes: it holds more than {} records\n",
                    frame.size(), kMaxFrameRecords));
  }
}

bool TrackingIdRule::take(SplitFrame& split) {
  if (split.tracking_id && (!after_accounts || kept.empty()))
    kept = std::move(*split.tracking_id);
  if (after_accounts)
    return false;
  after_accounts = std::any_of(split.messages.begin(), split.messages.end(),
                               [](const WsMessage& m) { return m.is<WsMessage::Accounts>(); });
  return after_accounts;
}

}  // namespace tidedesk::dxtrade
