#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ibkr/tws/codec.h"
#include "core/ibkr/tws/messages.h"
#include "core/trading/records.h"

namespace tidedesk::ibkr {

namespace tws {
class Client;
}

// TWS data into the broker-neutral records. The conversions here are pure; the requests that
// gather TWS answers through the shared client follow further below.

// A managed-account code as an Account: id and account_code are the code, currency "USD", and
// paper_money true exactly when the code begins with "DU".
Account account_from_code(std::string_view code);

// A TWS order-status text as the broker-neutral status: PENDING, WORKING, FILLED, CANCELLED,
// REJECTED, or the text upper-cased when it is none of the known ones.
std::string status_from_ib(std::string_view status);

// A TWS order type as the broker-neutral type: MKT, LMT, STP and "STP LMT" become MARKET,
// LIMIT, STOP and STOP_LIMIT; any other text is kept.
std::string order_type_from_ib(std::string_view order_type);

// A TWS time in force as the broker-neutral one: GTC, IOC and GTD are kept, everything else is
// DAY.
std::string tif_from_ib(std::string_view tif);

// A TWS security-type code as the instrument type text ("Stock", "Option", ...); an unknown code
// gives Other("CODE").
std::string security_type_text(std::string_view sec_type);

// An open order, with the latest order status of its id when one is known, as an Order. Ids
// become decimal texts; the status text comes from the order status when given, else from the
// order state; average price (only when above 0), filled and remaining quantity come from the
// order status alone.
Order order_from_ib(const tws::OpenOrder& open_order, const tws::OrderStatus* status);

// The 30 account-summary tags, joined with "," as they are requested.
extern const char* const kAccountSummaryTags;

// The three requests below never give part of an answer as the whole one. An answer cut by a
// reset is asked for again on the repaired connection (gather_whole, at most kAnswerAttempts
// tries). They fail on the client's bounds (tws::is_bound_error: no message within its
// answer_timeout, the answer not complete within its answer_deadline, an answer past its size
// bounds), on a cut that the tries did not mend and on an answer cut by the end of the
// connection ("TWS did not complete the positions answer: {}"). An error for the request from
// TWS itself ends the answer where it stands.

// Requests the account summary of `account_id` and gathers its rows until the summary end or an
// error for the request. The last numeric row of each tag wins. Gives nothing when
// the request cannot be sent or no numeric row of the account arrived; prints nothing.
// Blocks the calling thread; any thread may call it.
tws::TwsResult<std::optional<AccountMetrics>> request_account_summary(
    tws::Client& client, const std::string& account_id);

// Requests the positions and returns those of `account_id` with a non-zero position, in arrival
// order. A request that cannot be sent prints "[ibkr] failed to fetch positions: {}" and gives an
// empty list. Blocks; any thread.
tws::TwsResult<std::vector<Position>> request_positions(tws::Client& client,
                                                        const std::string& account_id);

// Requests all open orders (of every account) and returns them in arrival order, each with the
// order status of its id that arrived before it. A request that cannot be sent prints
// "[ibkr] failed to fetch open orders: {}" and gives an empty list. Blocks; any thread.
tws::TwsResult<std::vector<Order>> fetch_open_orders(tws::Client& client);

}  // namespace tidedesk::ibkr
