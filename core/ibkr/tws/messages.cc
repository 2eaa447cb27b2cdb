#include "core/ibkr/tws/messages.h"

namespace tidedesk::ibkr::tws {

bool is_warning_code(int32_t code) { return code >= 2100 && code < 2200; }

TwsResult<Incoming> decode_incoming(std::string_view, int) {
  return protocol_error("not implemented yet");
}
std::string encode_incoming(const Incoming&, int) { return {}; }
std::string encode_outgoing(const Outgoing&, int) { return {}; }
TwsResult<Outgoing> decode_outgoing(std::string_view, int) {
  return protocol_error("not implemented yet");
}
std::string_view incoming_name(const Incoming&) { return "?"; }
std::string_view outgoing_name(const Outgoing&) { return "?"; }

}  // namespace tidedesk::ibkr::tws
