/*
 * Lays out the session messages as templates over a reading or writing IO, and classifies notice
 * codes into warnings and failures.
 */
#include "core/ibkr/tws/session_messages.h"

#include "core/ibkr/tws/field_io.h"

namespace tidedesk::ibkr::tws {

template <class IO>
void layout(IO& io, StartApi& m, int) {
  version_field(io, "2");
  io.integer(m.client_id);
  io.text(m.optional_capabilities);
}

template <class IO>
void layout(IO& io, NextValidId& m, int) {
  version_field(io, "1");
  io.integer(m.order_id);
}

template <class IO>
void layout(IO& io, Notice& m, int server_version) {
  // Below `kErrorTime` a version field "2" leads the message, and from that version on it is
  // dropped and `error_time` trails.
  if (server_version < sv::kErrorTime)
    version_field(io, "2");
  io.integer(m.id);
  io.integer(m.code);
  io.text(m.message);
  if (server_version >= sv::kAdvancedOrderReject)
    io.text(m.advanced_order_reject_json);
  if (server_version >= sv::kErrorTime)
    io.long_integer(m.error_time);
}

// The range is half-open: 2100 and 2199 count as warnings, and 2200 does not.
bool is_warning_code(int32_t code) { return code >= 2100 && code < 2200; }

TIDEDESK_TWS_SESSION_MESSAGES(TIDEDESK_TWS_INSTANTIATE_LAYOUT)

}  // namespace tidedesk::ibkr::tws
