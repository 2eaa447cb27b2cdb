#pragma once

// Layouts of the account messages, requests and answers: managed accounts, positions, the
// account summary and P&L. Each `layout` visits the fields of a message after its id with
// FieldIn or FieldOut (field_io.h).

#include "core/ibkr/tws/field_io.h"
#include "core/ibkr/tws/messages.h"

namespace tidedesk::ibkr::tws {

template <class IO>
void layout(IO& io, PositionRow& m, int sv);
template <class IO>
void layout(IO& io, PositionEnd& m, int sv);
template <class IO>
void layout(IO& io, AccountSummaryRow& m, int sv);
template <class IO>
void layout(IO& io, AccountSummaryEnd& m, int sv);
template <class IO>
void layout(IO& io, Pnl& m, int sv);
template <class IO>
void layout(IO& io, ManagedAccounts& m, int sv);
template <class IO>
void layout(IO& io, ReqManagedAccts& m, int sv);
template <class IO>
void layout(IO& io, ReqPositions& m, int sv);
template <class IO>
void layout(IO& io, CancelPositions& m, int sv);
template <class IO>
void layout(IO& io, ReqAccountSummary& m, int sv);
template <class IO>
void layout(IO& io, CancelAccountSummary& m, int sv);
template <class IO>
void layout(IO& io, ReqPnl& m, int sv);
template <class IO>
void layout(IO& io, CancelPnl& m, int sv);

}  // namespace tidedesk::ibkr::tws
