/*
 * Implements Client on top of a shared Connection. connect opens a session, starts the connection
 * and waits until it is ready. Each request method then builds a SubscriptionQueue and registers
 * it with the connection, as a waiter, a shared slot, a route keyed by request id, or a listener.
 * It wraps the queue in a Subscription whose release callback undoes that registration, and only
 * then sends the request, so no answer can arrive before a receiver exists. Release callbacks hold
 * a weak_ptr, so subscriptions never keep the connection alive. The one-shot methods read their
 * own subscription and return the collected result.
 */
#include "core/ibkr/tws/client.h"

#include <fmt/format.h>

#include "core/ibkr/tws/connection.h"

namespace tidedesk::ibkr::tws {

namespace {

using detail::closed_error;
using detail::QueuePtr;

// Calls `each` with every piece of `text` between commas, the empty ones too.
template <class Each>
void for_each_piece(std::string_view text, Each each) {
  // For "a,,b," each is called with "a", "", "b", "". An empty text gives a single call with an
  // empty piece.
  for (;;) {
    auto comma = text.find(',');
    each(text.substr(0, comma));
    if (comma == std::string_view::npos)
      return;
    text.remove_prefix(comma + 1);
  }
}

// The account names of a MANAGED_ACCTS text. They are counted before any is kept, since a
// message of 16 MiB of commas would otherwise become millions of strings.
TwsResult<std::vector<std::string>> split_accounts(std::string_view text) {
  // The first pass counts only non-empty pieces, so "A,,B," counts 2 and commas alone count 0.
  std::size_t names = 0;
  for_each_piece(text, [&](std::string_view piece) { names += piece.empty() ? 0 : 1; });
  if (names > kMaxManagedAccounts) {
    return TwsError{ErrorKind::TooLarge,
                    fmt::format("TWS sent more than {} managed accounts", kMaxManagedAccounts)};
  }
  std::vector<std::string> out;
  // The count from the first pass is exact, so the second pass never reallocates.
  out.reserve(names);
  for_each_piece(text, [&](std::string_view piece) {
    if (!piece.empty())
      out.emplace_back(piece);
  });
  return out;
}

// A queue for the answer of one request, named in its error texts ("positions"),
// or (`is_answer` false) for an open-ended stream.
template <class T>
QueuePtr<T> new_queue(std::string what, const std::atomic<bool>* stop, bool is_answer = true) {
  return std::make_shared<detail::SubscriptionQueue<T>>(std::move(what), is_answer, stop);
}

}  // namespace

using detail::Connection;

TwsError server_version_error(int server_version, int needed, std::string_view feature) {
  return {ErrorKind::ServerVersion, fmt::format("server version {} is too old for {} (needs {})",
                                                server_version, feature, needed)};
}

TwsResult<std::shared_ptr<Client>> Client::connect(const std::string& address, int32_t client_id,
                                                   const ClientOptions& options) {
  // A failure to open the session returns before any Connection is built.
  auto session = detail::open_session(address, client_id, options);
  if (!session)
    return session.error();
  auto connection = std::make_shared<Connection>(address, client_id, options);
  connection->start(std::move(session.value()));
  if (auto ready = connection->wait_ready(); !ready) {
    // The connection is closed here because no Client exists yet whose destructor would close it.
    connection->close();
    return ready.error();
  }
  // The constructor is private, so make_shared cannot be used.
  return std::shared_ptr<Client>(new Client(std::move(connection)));
}

Client::Client(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

Client::~Client() { connection_->close(); }

AnswerLimits Client::answer_limits() const {
  return {connection_->options().answer_timeout, connection_->options().answer_deadline};
}

bool is_bound_error(const TwsError& error) {
  return error.kind == ErrorKind::NoAnswer || error.kind == ErrorKind::TooLarge;
}

int Client::server_version() const { return connection_->server_version(); }
const std::string& Client::connection_time() const { return connection_->connection_time(); }
int32_t Client::client_id() const { return connection_->client_id(); }
bool Client::is_connected() const { return connection_->is_connected(); }
int32_t Client::next_request_id() { return connection_->next_request_id(); }
int32_t Client::next_order_id() { return connection_->next_order_id(); }

TwsResult<std::vector<std::string>> Client::managed_accounts() {
  // Registered only once the connection is usable, so that the unsolicited MANAGED_ACCTS of a
  // repaired connection is not taken for the answer.
  if (auto usable = connection_->wait_usable(); !usable)
    return usable.error();
  auto q = new_queue<ManagedAccounts>("managed accounts", connection_->stopping_flag());
  // Registration fails only when the connection is closed; that failure becomes closed_error.
  if (!connection_->add_managed_waiter(q))
    return closed_error();
  // -1 means the queue is not routed by request id.
  Subscription<ManagedAccounts> sub(
      q, -1, [c = connection_, q] { c->remove_managed_waiter(q); }, answer_limits());
  // If the send fails, returning destroys sub, and its callback removes the waiter.
  if (auto sent = connection_->send(ReqManagedAccts{}); !sent)
    return sent.error();
  if (auto got = sub.next())
    return split_accounts(got->accounts);
  if (auto why = sub.error())
    return *why;
  // Reached when the queue ended with neither a message nor an error.
  return std::vector<std::string>{};
}

TwsResult<Subscription<PositionRow>> Client::positions() {
  auto q = new_queue<PositionRow>("positions", connection_->stopping_flag());
  auto& c = *connection_;
  // positions_slot_ and open_positions_ are claimed together. Per the header, a second caller is
  // held until the first stream has ended.
  if (!c.claim_shared(c.positions_slot_, q, c.open_positions_))
    return closed_error();
  std::weak_ptr<Connection> weak = connection_;
  Subscription<PositionRow> sub(
      q, -1,
      [weak, q] {
        if (auto conn = weak.lock()) {
          // CancelPositions goes out only when release_shared reports that this was the last open
          // positions stream.
          if (conn->release_shared(conn->positions_slot_, q, conn->open_positions_)) {
            (void)conn->send(CancelPositions{}, false);
          }
        }
      },
      answer_limits());
  // The subscription already exists, so a failed send releases the slot through its callback.
  if (auto sent = c.send(ReqPositions{}); !sent)
    return sent.error();
  return sub;
}

TwsResult<Subscription<OrderEvent>> Client::all_open_orders() {
  auto q = new_queue<OrderEvent>("open orders", connection_->stopping_flag());
  auto& c = *connection_;
  if (!c.claim_shared(c.open_orders_slot_, q, c.open_order_requests_))
    return closed_error();
  std::weak_ptr<Connection> weak = connection_;
  Subscription<OrderEvent> sub(
      q, -1,
      [weak, q] {
        if (auto conn = weak.lock()) {
          // Unlike positions, releasing an open-orders stream sends no cancel request.
          conn->release_shared(conn->open_orders_slot_, q, conn->open_order_requests_);
        }
      },
      answer_limits());
  if (auto sent = c.send(ReqAllOpenOrders{}); !sent)
    return sent.error();
  return sub;
}

namespace {

// Registers a route for `id` that feeds `q` through `deliver`; the subscription it returns
// removes the route on release and sends `cancel` (if any) while the connection is open. Its
// reads keep to `limits` (none: they wait as long as the stream runs).
template <class T, class Deliver>
TwsResult<Subscription<T>> routed(const std::shared_ptr<Connection>& conn, int32_t id,
                                  const QueuePtr<T>& q, Deliver deliver,
                                  std::optional<Outgoing> cancel,
                                  std::optional<AnswerLimits> limits) {
  // The first callback delivers each decoded message for this id. The second ends the queue with
  // the error given for the route.
  Connection::Route route{[q, deliver](Incoming& m, std::size_t bytes) { deliver(*q, m, bytes); },
                          [q](const TwsError& e) { q->end(e); }};
  if (!conn->add_route(id, std::move(route)))
    return closed_error();
  std::weak_ptr<Connection> weak = conn;
  return Subscription<T>(
      q, id,
      [weak, id, cancel = std::move(cancel)] {
        if (auto c = weak.lock()) {
          c->remove_route(id);
          if (cancel)
            (void)c->send(*cancel, false);
        }
      },
      limits);
}

}  // namespace

TwsResult<Subscription<AccountSummaryRow>> Client::account_summary(const std::string& group,
                                                                   const std::string& tags) {
  // The id is drawn first because the route must be registered under it before the request is
  // sent.
  int32_t id = next_request_id();
  auto q = new_queue<AccountSummaryRow>("account summary", connection_->stopping_flag());
  auto sub = routed<AccountSummaryRow>(
      connection_, id, q,
      [](detail::SubscriptionQueue<AccountSummaryRow>& queue, Incoming& m, std::size_t bytes) {
        // Rows are queued and the end marker closes the queue; any other message routed to this id
        // is ignored.
        if (auto* row = std::get_if<AccountSummaryRow>(&m))
          queue.push(std::move(*row), bytes);
        if (std::holds_alternative<AccountSummaryEnd>(m))
          queue.end(std::nullopt);
      },
      Outgoing{CancelAccountSummary{id}}, answer_limits());
  // A failed registration is returned as is, since it already carries the error.
  if (!sub)
    return sub;
  if (auto sent = connection_->send(ReqAccountSummary{id, group, tags}); !sent) {
    return sent.error();
  }
  return sub;
}

TwsResult<Subscription<Pnl>> Client::pnl(const std::string& account,
                                         const std::string& model_code) {
  int version = server_version();
  if (version < sv::kPnl)
    return server_version_error(version, sv::kPnl, "profit and loss");
  int32_t id = next_request_id();
  // is_answer is false and the limits are nullopt, so reads wait as long as the stream runs, with
  // no answer timeout.
  auto q = new_queue<Pnl>("P&L", connection_->stopping_flag(), false);
  auto sub = routed<Pnl>(
      connection_, id, q,
      [](detail::SubscriptionQueue<Pnl>& queue, Incoming& m, std::size_t bytes) {
        if (auto* p = std::get_if<Pnl>(&m))
          queue.push(std::move(*p), bytes);
      },
      Outgoing{CancelPnl{id}}, std::nullopt);
  if (!sub)
    return sub;
  if (auto sent = connection_->send(ReqPnl{id, account, model_code}); !sent)
    return sent.error();
  return sub;
}

TwsResult<Subscription<OrderEvent>> Client::order_updates() {
  auto q = new_queue<OrderEvent>("order-update", connection_->stopping_flag(), false);
  // Only a listener is added; no request goes to the server.
  if (!connection_->add_order_listener(q))
    return closed_error();
  std::weak_ptr<Connection> weak = connection_;
  return Subscription<OrderEvent>(q, -1, [weak, q] {
    if (auto c = weak.lock())
      c->remove_order_listener(q);
  });
}

TwsStatus Client::place_order(int32_t order_id, const Contract& contract, const Order& order) {
  PlaceOrder request{order_id, contract, order};
  // The id passed in overwrites whatever order_id the caller's order held.
  request.order.order_id = order_id;
  return connection_->send(request);
}

TwsResult<Subscription<OrderEvent>> Client::cancel_order(
    int32_t order_id, const std::string& manual_order_cancel_time) {
  auto q = new_queue<OrderEvent>("cancel order", connection_->stopping_flag());
  // The listener is registered before the cancel is sent, so that statuses for this id that arrive
  // right after are not lost.
  if (!connection_->add_cancel_listener(order_id, q))
    return closed_error();
  std::weak_ptr<Connection> weak = connection_;
  Subscription<OrderEvent> sub(
      q, -1,
      [weak, order_id, q] {
        if (auto c = weak.lock())
          c->remove_cancel_listener(order_id, q);
      },
      answer_limits());
  CancelOrder request;
  request.order_id = order_id;
  request.manual_order_cancel_time = manual_order_cancel_time;
  if (auto sent = connection_->send(request); !sent)
    return sent.error();
  return sub;
}

TwsResult<std::vector<ContractDescription>> Client::matching_symbols(const std::string& pattern) {
  int version = server_version();
  if (version < sv::kMatchingSymbols) {
    return server_version_error(version, sv::kMatchingSymbols, "matching symbols");
  }
  int32_t id = next_request_id();
  auto q = new_queue<SymbolSamples>("matching symbols", connection_->stopping_flag());
  auto sub = routed<SymbolSamples>(
      connection_, id, q,
      [](detail::SubscriptionQueue<SymbolSamples>& queue, Incoming& m, std::size_t bytes) {
        // SYMBOL_SAMPLES is a single message, so the queue is ended right after the push. The
        // first next() yields it, and a second would report the end.
        if (auto* s = std::get_if<SymbolSamples>(&m)) {
          queue.push(std::move(*s), bytes);
          queue.end(std::nullopt);
        }
      },
      std::nullopt, answer_limits());
  if (!sub)
    return sub.error();
  if (auto sent = connection_->send(ReqMatchingSymbols{id, pattern}); !sent)
    return sent.error();
  if (auto samples = sub->next())
    return std::move(samples->descriptions);
  auto why = sub->error();
  // Only server, protocol and bound errors fail the call. Any other end, such as the connection
  // closing first, gives an empty list.
  if (why && (why->kind == ErrorKind::Server || why->kind == ErrorKind::Protocol ||
              is_bound_error(*why))) {
    return *why;
  }
  return std::vector<ContractDescription>{};
}

TwsResult<std::vector<ContractDetails>> Client::contract_details(const Contract& contract) {
  int32_t id = next_request_id();
  auto q = new_queue<ContractDetails>("contract details", connection_->stopping_flag());
  auto sub = routed<ContractDetails>(
      connection_, id, q,
      [](detail::SubscriptionQueue<ContractDetails>& queue, Incoming& m, std::size_t bytes) {
        // Only the details inside each CONTRACT_DATA are queued.
        if (auto* d = std::get_if<ContractData>(&m))
          queue.push(std::move(d->details), bytes);
        if (std::holds_alternative<ContractDataEnd>(m))
          queue.end(std::nullopt);
      },
      std::nullopt, answer_limits());
  if (!sub)
    return sub.error();
  if (auto sent = connection_->send(ReqContractData{id, contract}); !sent)
    return sent.error();
  std::vector<ContractDetails> out;
  while (auto d = sub->next())
    out.push_back(std::move(*d));
  // Any error, including a reset, fails the whole call, and the rows gathered so far are dropped.
  if (auto why = sub->error())
    return *why;
  return out;
}

}  // namespace tidedesk::ibkr::tws
