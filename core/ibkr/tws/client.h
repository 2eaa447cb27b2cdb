#pragma once

// A client for the TWS API socket protocol (TWS or IB Gateway).
//
// Client::connect opens the TCP connection, runs the handshake, sends START_API and waits for
// NEXT_VALID_ID; from then on two threads of the client's own run: a reader that takes whole
// messages off the socket, and a router that decodes each one and hands it to the subscription
// it belongs to. Every request function may be called from any thread at the same time.
//
// Ownership: a Client lives in a std::shared_ptr. Releasing the last shared_ptr closes the
// connection, ends every subscription (their reads return the end) and waits for the two
// threads. Subscriptions do not keep the client alive. When the peer resets the connection,
// every open subscription ends with a ConnectionReset error and the client connects again in
// the background (same address and client id); requests sent meanwhile wait for that to finish.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/ibkr/tws/client_options.h"
#include "core/ibkr/tws/codec.h"
#include "core/ibkr/tws/messages.h"
#include "core/ibkr/tws/subscription.h"

namespace tidedesk::ibkr::tws {

namespace detail {
class Connection;
}  // namespace detail

class Client {
 public:
  // Connects to "host:port" as `client_id`: resolves the host, tries each address in turn, each
  // within options.connect_timeout (the last failure is reported when all fail), runs the
  // handshake, sends START_API and waits for
  // NEXT_VALID_ID. Errors: the operating system's text for resolution and TCP failures
  // ("Connection refused"); "The server may be rejecting connections from this host: failed to
  // fill whole buffer" (UnexpectedEof) when the server closes during the handshake;
  // ConnectionReset ("ConnectionReset: connection reset by peer") for a reset; TimedOut when the
  // server stays silent past options.handshake_timeout.
  static TwsResult<std::shared_ptr<Client>> connect(const std::string& address, int32_t client_id,
                                                    const ClientOptions& options = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The negotiated server version and the server's connection-time text.
  int server_version() const;
  const std::string& connection_time() const;
  int32_t client_id() const;
  // False once the connection is closed for good (a reset being repaired still counts as open).
  bool is_connected() const;

  // A fresh request id (atomic counter).
  int32_t next_request_id();
  // The next order id: read and incremented in one atomic step. Starts at the NEXT_VALID_ID that
  // the server sent at connect (and moves up if the server later sends a higher one).
  int32_t next_order_id();

  // REQ_MANAGED_ACCTS; waits for MANAGED_ACCTS and returns the names in its text (split at every
  // comma; empty names are left out). No answer within options.answer_timeout is a NoAnswer
  // error, more than kMaxManagedAccounts names a TooLarge error (counted before any is kept). A
  // reset while waiting gives a ConnectionReset error.
  TwsResult<std::vector<std::string>> managed_accounts();

  // REQ_POSITIONS: POSITION rows up to POSITION_END. Position requests carry no request id, so
  // a second one waits until the stream of the first has reached its end (or the connection
  // ends). Releasing the last open positions stream sends CANCEL_POSITIONS.
  TwsResult<Subscription<PositionRow>> positions();

  // REQ_ALL_OPEN_ORDERS: OPEN_ORDER and ORDER_STATUS events (and notices for orders) up to
  // OPEN_ORDER_END. Like positions, one such request is answered at a time.
  TwsResult<Subscription<OrderEvent>> all_open_orders();

  // REQ_ACCOUNT_SUMMARY with a fresh request id: rows up to ACCOUNT_SUMMARY_END. Releasing it
  // sends CANCEL_ACCOUNT_SUMMARY.
  TwsResult<Subscription<AccountSummaryRow>> account_summary(const std::string& group,
                                                             const std::string& tags);

  // REQ_PNL with a fresh request id: PNL updates until an error or the connection ends.
  // Releasing it sends CANCEL_PNL. Needs server version 127 ("profit and loss").
  TwsResult<Subscription<Pnl>> pnl(const std::string& account, const std::string& model_code);

  // The order-update stream: every open order, order status, execution, commission report and
  // order notice (ERR_MSG with an order id or -1) that arrives from now on. Sends nothing; ends
  // only when the connection ends.
  TwsResult<Subscription<OrderEvent>> order_updates();

  // PLACE_ORDER with `order_id` (take it from next_order_id). Nothing is waited for.
  TwsStatus place_order(int32_t order_id, const Contract& contract, const Order& order);

  // CANCEL_ORDER (the manual-cancel-time field from server version 169). The stream carries the
  // order statuses and notices for that order id; it ends only when the connection ends.
  TwsResult<Subscription<OrderEvent>> cancel_order(int32_t order_id,
                                                   const std::string& manual_order_cancel_time);

  // REQ_MATCHING_SYMBOLS with a fresh request id; waits for SYMBOL_SAMPLES. An error message for
  // the request is a Server error; the connection ending first gives an empty list. Needs server
  // version 108 ("matching symbols").
  TwsResult<std::vector<ContractDescription>> matching_symbols(const std::string& pattern);

  // REQ_CONTRACT_DATA with a fresh request id; gathers CONTRACT_DATA up to CONTRACT_DATA_END.
  // An error message for the request is a Server error; the connection ending first is an error.
  TwsResult<std::vector<ContractDetails>> contract_details(const Contract& contract);

 private:
  explicit Client(std::shared_ptr<detail::Connection> connection);
  // The time limits of every request's answer (options.answer_timeout, .answer_deadline).
  AnswerLimits answer_limits() const;

  std::shared_ptr<detail::Connection> connection_;
};

// The error for a request the negotiated server version is too old for, naming the feature:
// "server version 126 is too old for profit and loss (needs 127)".
TwsError server_version_error(int server_version, int needed, std::string_view feature);

// True for the errors of the client's own bounds: no message of an answer within
// options.answer_timeout (NoAnswer), or an answer past one of the size bounds above (TooLarge).
// Callers fail the request on these, where they take other ends of an answer as its end.
bool is_bound_error(const TwsError& error);

}  // namespace tidedesk::ibkr::tws
