#pragma once

// Layouts of the order messages, requests and answers: open orders and their statuses,
// executions and commission reports, placing and cancelling an order. PLACE_ORDER and
// OPEN_ORDER carry several of the same runs of order fields; each run is written once. Each
// `layout` visits the fields of a message after its id with FieldIn or FieldOut (field_io.h).

#include "core/ibkr/tws/field_io.h"
#include "core/ibkr/tws/messages.h"

namespace tidedesk::ibkr::tws {

template <class IO>
void layout(IO& io, OrderStatus& m, int sv);
template <class IO>
void layout(IO& io, OpenOrder& m, int sv);
template <class IO>
void layout(IO& io, OpenOrderEnd& m, int sv);
template <class IO>
void layout(IO& io, ExecutionData& m, int sv);
template <class IO>
void layout(IO& io, CommissionReport& m, int sv);
template <class IO>
void layout(IO& io, ReqAllOpenOrders& m, int sv);
template <class IO>
void layout(IO& io, PlaceOrder& m, int sv);
template <class IO>
void layout(IO& io, CancelOrder& m, int sv);

}  // namespace tidedesk::ibkr::tws
