#include "core/ibkr/tws/session_messages.h"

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
void layout(IO& io, Notice& m, int sv) {
  if (sv < sv::kErrorTime)
    version_field(io, "2");
  io.integer(m.id);
  io.integer(m.code);
  io.text(m.message);
  if (sv >= sv::kAdvancedOrderReject)
    io.text(m.advanced_order_reject_json);
  if (sv >= sv::kErrorTime)
    io.long_integer(m.error_time);
}

// Both directions of every layout above.
template void layout(FieldIn&, StartApi&, int);
template void layout(FieldOut&, StartApi&, int);
template void layout(FieldIn&, NextValidId&, int);
template void layout(FieldOut&, NextValidId&, int);
template void layout(FieldIn&, Notice&, int);
template void layout(FieldOut&, Notice&, int);

}  // namespace tidedesk::ibkr::tws
