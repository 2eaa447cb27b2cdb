// Feeds arbitrary bytes, as a TWS server would send them after the handshake, through the frame
// buffer and both message decoders. Nothing may crash, hang or trip a sanitizer, and whatever
// decodes must encode to a form that decodes back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/ibkr/tws/codec.h"
#include "core/ibkr/tws/messages.h"

namespace {

using namespace tidedesk::ibkr::tws;

template <class Decode, class Encode>
void check_stable(std::string_view body, int sv, Decode decode, Encode encode) {
  auto first = decode(body, sv);
  if (!first.ok())
    return;
  std::string once = encode(first.value(), sv);
  if (once.empty())
    return;  // a message the codec does not read
  auto second = decode(once, sv);
  if (!second.ok())
    std::abort();
  if (encode(second.value(), sv) != once)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  // The first byte picks the negotiated server version.
  int sv = kMinServerVersion + data[0] % (kMaxServerVersion - kMinServerVersion + 1);
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  FrameBuffer frames;
  // Feed in two pieces so that frames also straddle a read.
  frames.feed(bytes.substr(0, bytes.size() / 2));
  for (int round = 0; round < 2; ++round) {
    for (;;) {
      auto next = frames.next();
      if (!next.ok() || !next.value())
        break;
      const std::string& body = *next.value();
      check_stable(body, sv, decode_incoming, encode_incoming);
      check_stable(body, sv, decode_outgoing, encode_outgoing);
    }
    if (round == 0)
      frames.feed(bytes.substr(bytes.size() / 2));
  }
  return 0;
}
