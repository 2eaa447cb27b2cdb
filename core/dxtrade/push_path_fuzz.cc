// Feeds arbitrary text through the DXtrade push path: frames split and decoded, messages turned
// into updates, updates applied to one account state. The input is a sequence of frames separated
// by the byte 0x1E, so that later frames meet the state that earlier ones left.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/dxtrade/frames.h"
#include "core/dxtrade/push_updates.h"
#include "core/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tidedesk;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  AccountState state;
  while (true) {
    const std::size_t cut = input.find('\x1e');
    const std::string_view frame = input.substr(0, cut);
    dxtrade::SplitFrame split = dxtrade::split_frame(frame);
    for (dxtrade::WsMessage& message : split.messages) {
      for (StateUpdate& update : dxtrade::message_to_updates(std::move(message))) {
        state.apply(std::move(update));
      }
    }
    if (cut == std::string_view::npos)
      break;
    input.remove_prefix(cut + 1);
  }
  return 0;
}
