/*
 * Gives each account message its field order on the wire, in one template per message that serves
 * both reading and writing through the IO object it is handed. Most layouts start with a version
 * field, then walk the struct's fields in the order the peer sends or expects them. The P&L
 * layouts have no version field; instead they use the negotiated server version to decide which
 * optional fields exist. The macro at the end instantiates every layout named in the account
 * message list.
 */
#include "core/ibkr/tws/account_messages.h"

#include "core/ibkr/tws/contract_messages.h"
#include "core/ibkr/tws/field_io.h"

namespace tidedesk::ibkr::tws {

template <class IO>
void layout(IO& io, ManagedAccounts& m, int) {
  version_field(io, "1");
  io.text(m.accounts);
}

template <class IO>
void layout(IO& io, ReqManagedAccts&, int) {
  version_field(io, "1");
}

template <class IO>
void layout(IO& io, PositionRow& m, int) {
  version_field(io, "3");
  io.text(m.account);
  contract_short(io, m.contract);
  io.number(m.position);
  io.number(m.avg_cost);
}

template <class IO>
void layout(IO& io, PositionEnd&, int) {
  version_field(io, "1");
}

template <class IO>
void layout(IO& io, ReqPositions&, int) {
  version_field(io, "1");
}

template <class IO>
void layout(IO& io, CancelPositions&, int) {
  version_field(io, "1");
}

template <class IO>
void layout(IO& io, AccountSummaryRow& m, int) {
  version_field(io, "1");
  io.integer(m.request_id);
  io.text(m.account);
  io.text(m.tag);
  io.text(m.value);
  io.text(m.currency);
}

template <class IO>
void layout(IO& io, AccountSummaryEnd& m, int) {
  version_field(io, "1");
  io.integer(m.request_id);
}

template <class IO>
void layout(IO& io, ReqAccountSummary& m, int) {
  version_field(io, "1");
  io.integer(m.request_id);
  io.text(m.group);
  io.text(m.tags);
}

template <class IO>
void layout(IO& io, CancelAccountSummary& m, int) {
  version_field(io, "1");
  io.integer(m.request_id);
}

template <class IO>
void layout(IO& io, Pnl& m, int server_version) {
  // The three P&L messages carry no version field, so the request id is the first field.
  io.integer(m.request_id);
  io.number(m.daily_pnl);
  // Writing sends 0 for an unset value. Reading stores whatever was decoded, so after a read the
  // field is present even when its value is 0.
  auto optional_number = [&](std::optional<double>& v) {
    double d = v.value_or(0);
    io.number(d);
    if constexpr (IO::kReading)
      v = d;
  };
  // Below the threshold the field is neither read nor written, so a freshly built message keeps it
  // unset.
  if (server_version >= sv::kUnrealizedPnl)
    optional_number(m.unrealized_pnl);
  if (server_version >= sv::kRealizedPnl)
    optional_number(m.realized_pnl);
}

template <class IO>
void layout(IO& io, ReqPnl& m, int) {
  io.integer(m.request_id);
  io.text(m.account);
  io.text(m.model_code);
}

template <class IO>
void layout(IO& io, CancelPnl& m, int) {
  io.integer(m.request_id);
}

// Every message in TIDEDESK_TWS_ACCOUNT_MESSAGES needs a matching layout above, or this expansion
// fails to compile.
TIDEDESK_TWS_ACCOUNT_MESSAGES(TIDEDESK_TWS_INSTANTIATE_LAYOUT)

}  // namespace tidedesk::ibkr::tws
