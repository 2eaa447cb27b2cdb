#pragma once

// Typed TWS messages and their fields, by negotiated server version. Both directions are here:
// the client encodes requests and decodes answers, and the fake server in testing/ does the
// reverse with the same functions, so the two can never disagree about a layout by accident.
// The messages themselves and their layouts live in one file per family (order_messages,
// account_messages, contract_messages, session_messages), so a version change is made in one
// place; this header holds the two sets of messages and the functions over them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ibkr/tws/account_messages.h"
#include "core/ibkr/tws/codec.h"
#include "core/ibkr/tws/contract_messages.h"
#include "core/ibkr/tws/message_base.h"
#include "core/ibkr/tws/order_messages.h"
#include "core/ibkr/tws/session_messages.h"

namespace tidedesk::ibkr::tws {

// A message this client does not read; it is skipped whole.
struct OtherMessage {
  int32_t id = 0;
  bool operator==(const OtherMessage&) const = default;
};

// Everything the server may send.
using Incoming = std::variant<OrderStatus, Notice, OpenOrder, NextValidId, ContractData,
                              ExecutionData, ManagedAccounts, ContractDataEnd, OpenOrderEnd,
                              CommissionReport, PositionRow, PositionEnd, AccountSummaryRow,
                              AccountSummaryEnd, SymbolSamples, Pnl, OtherMessage>;

// Decodes one message body from the server. A message id this client does not read gives
// OtherMessage; a known message whose fields cannot be read is a Protocol error. Fields past the
// ones this client knows (a newer server) are ignored.
TwsResult<Incoming> decode_incoming(std::string_view body, int server_version);
// Encodes one server message (for the fake server and tests). OtherMessage cannot be encoded.
std::string encode_incoming(const Incoming& message, int server_version);

struct OtherRequest {
  int32_t id = 0;
  bool operator==(const OtherRequest&) const = default;
};

using Outgoing =
    std::variant<StartApi, ReqManagedAccts, ReqPositions, CancelPositions, ReqAllOpenOrders,
                 ReqAccountSummary, CancelAccountSummary, ReqPnl, CancelPnl, PlaceOrder,
                 CancelOrder, ReqMatchingSymbols, ReqContractData, OtherRequest>;

// Encodes one request body for the negotiated server version.
std::string encode_outgoing(const Outgoing& request, int server_version);
// Decodes one request body (for the fake server). Unknown ids give OtherRequest.
TwsResult<Outgoing> decode_outgoing(std::string_view body, int server_version);

// The short name of an incoming or outgoing message, for diagnostics and records
// ("OPEN_ORDER", "REQ_PNL").
std::string_view incoming_name(const Incoming& message);
std::string_view outgoing_name(const Outgoing& request);

}  // namespace tidedesk::ibkr::tws
