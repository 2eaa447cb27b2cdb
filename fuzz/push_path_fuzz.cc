// Feeds arbitrary text through the DXtrade push path: frames split and decoded, messages turned
// into updates, updates applied to one account state. The input is a sequence of frames separated
// by the byte 0x1E, so that later frames meet the state that earlier ones left.
//
// Two properties are checked on each frame, and one on the whole input:
//   - the fast decoding path gives exactly the messages of the general one;
//   - cut at the byte 0x1F into message texts and sent the way the server sends them (each text
//     behind its length in UTF-16 code units and a bar), the frame gives every message text that
//     reads as an envelope on its own, in order, whatever bars its strings hold. So no
//     well-formed message that splitting at every bar kept is lost either;
//   - the lists kept from frame to frame (as the stream readers keep them), with each frame read
//     in place, leave the same state as fresh lists for every frame and copied frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/debug.h"
#include "core/base/utf8.h"
#include "core/dxtrade/frames.h"
#include "core/dxtrade/push_updates.h"
#include "core/dxtrade/websocket_sync.h"
#include "core/json/json_fast.h"
#include "core/trading/state.h"

namespace {

using namespace tidedesk;

std::vector<dxtrade::WsEnvelope> Envelopes(std::string_view frame) {
  std::vector<dxtrade::WsEnvelope> envelopes;
  dxtrade::for_each_frame_envelope(
      frame, [&](dxtrade::WsEnvelope e) { envelopes.push_back(std::move(e)); });
  return envelopes;
}

void CheckFastPath(std::string_view frame, const std::vector<dxtrade::WsMessage>& fast) {
  std::vector<dxtrade::WsMessage> general;
  for (dxtrade::WsEnvelope& envelope : Envelopes(frame))
    general.push_back(dxtrade::decode_message(std::move(envelope)));
  if (general != fast)
    std::abort();
}

std::size_t Utf16Units(std::string_view text) {
  std::size_t units = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    units += (byte & 0xC0) == 0x80 ? 0 : byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

void CheckLengthFraming(std::string_view frame) {
  std::string framed;
  std::vector<dxtrade::WsEnvelope> expected;
  while (true) {
    const std::size_t cut = frame.find('\x1f');
    const std::string_view text = frame.substr(0, cut);
    if (!is_valid_utf8(text))
      return;  // The WebSocket layer refuses such text frames.
    framed += std::to_string(Utf16Units(text)) + "|";
    framed += text;
    if (auto envelope = dxtrade::read_ws_envelope(text); envelope.ok())
      expected.push_back(std::move(envelope).value());
    if (cut == std::string_view::npos)
      break;
    frame.remove_prefix(cut + 1);
  }
  const std::vector<dxtrade::WsEnvelope> got = Envelopes(framed);
  std::size_t matched = 0;
  for (const auto& envelope : got) {
    if (matched < expected.size() && envelope == expected[matched])
      ++matched;
  }
  if (matched != expected.size())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  AccountState state;
  AccountState kept;
  dxtrade::SplitFrame kept_split;
  std::vector<StateUpdate> kept_updates;
  while (true) {
    const std::size_t cut = input.find('\x1e');
    const std::string_view frame = input.substr(0, cut);
    dxtrade::SplitFrame split = dxtrade::split_frame(frame);
    if (!debug_enabled())
      CheckFastPath(frame, split.messages);
    CheckLengthFraming(frame);
    for (dxtrade::WsMessage& message : split.messages) {
      for (StateUpdate& update : dxtrade::message_to_updates(std::move(message))) {
        state.apply(std::move(update));
      }
    }
    // The kept path reads the frame in place, from a buffer with room after it as the program's
    // reader leaves; the other path copies it first.
    std::string padded;
    padded.reserve(frame.size() + kFastReadSlack);
    padded.assign(frame);
    dxtrade::split_frame_into(padded, kept_split, padded.capacity() - padded.size());
    for (dxtrade::WsMessage& message : kept_split.messages)
      dxtrade::apply_message_updates(kept, std::move(message), kept_updates);
    if (cut == std::string_view::npos)
      break;
    input.remove_prefix(cut + 1);
  }
  if (!(kept == state))
    std::abort();
  return 0;
}
