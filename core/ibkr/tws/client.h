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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ibkr/tws/codec.h"
#include "core/ibkr/tws/messages.h"

namespace tidedesk::ibkr::tws {

// An event of the order-update subscription (and of the open-orders and cancel-order streams).
using OrderEvent = std::variant<OpenOrder, OrderStatus, ExecutionData, CommissionReport, Notice>;

// Time constants of the client; tests shorten them.
struct ClientOptions {
  // Longest wait for the TCP connection to each resolved address.
  std::chrono::milliseconds connect_timeout{10000};
  // Longest wait for the server's version after the handshake, and for NEXT_VALID_ID after
  // START_API.
  std::chrono::milliseconds handshake_timeout{10000};
  // Longest wait for the next message of a request's answer (managed accounts, positions, open
  // orders, account summary, contract details, matching symbols, cancel): an idle limit, so an
  // answer that keeps arriving is never cut. The P&L and order-update streams have none, since
  // they may stay quiet for hours.
  std::chrono::milliseconds answer_timeout{30000};
  // Longest time the whole answer of such a request may take, counted from the request (its
  // tries after a reset included), so that a server that keeps each message within the idle
  // limit still cannot hold a request for longer. A real answer of the largest size comes in
  // seconds.
  std::chrono::milliseconds answer_deadline{60000};
  // After a reset: how many times to connect again, and the pause before each attempt.
  int reconnect_attempts = 3;
  std::chrono::milliseconds reconnect_delay{200};
};

// Bounds on what the server's answers may take, whatever it sends. Past one, the answer ends
// with a TooLarge error.
// Accounts kept from one MANAGED_ACCTS message (empty names are not counted).
inline constexpr std::size_t kMaxManagedAccounts = 10000;
// Messages in one request's answer, and the bytes of their bodies: together they keep the
// records built from one answer well below 200 MB.
inline constexpr std::size_t kMaxAnswerRows = 100000;
inline constexpr std::size_t kMaxAnswerBytes = 32 * 1024 * 1024;
// Messages that the router has queued for one subscription and its owner has not read yet,
// counted as their records' size plus their bodies' bytes (one message is always taken). A
// request's owner reads its answer to the end, so the router waits for it when the queue is
// full (and the reader, and TCP, wait in turn). The open-ended streams may go unread for the
// whole run, so there a full queue ends the stream instead of stalling every request.
inline constexpr std::size_t kMaxWaitingBytes = 16 * 1024 * 1024;

namespace detail {
class Connection;

// The texts of the bounded waits and sizes; `what` names the request or stream, such as
// "positions" (for "the positions request") or "P&L" (for "the P&L stream").
TwsError no_answer_error(std::string_view what, std::chrono::milliseconds idle_limit);
TwsError incomplete_answer_error(std::string_view what, std::chrono::milliseconds whole_limit);
TwsError too_many_rows_error(std::string_view what);
TwsError too_many_bytes_error(std::string_view what);
TwsError unread_error(std::string_view what);

// The queue behind one Subscription: filled by the router thread, read by its owner.
template <class T>
struct SubscriptionQueue {
  // `what` names the request in error texts; `is_answer` applies the bounds of one answer
  // (rows and bytes in all), which the open-ended streams do not have.
  // `stop_` ends the router's wait for room (the connection is closing).
  explicit SubscriptionQueue(std::string what_ = {}, bool is_answer_ = false,
                             const std::atomic<bool>* stop_ = nullptr)
      : what(std::move(what_)), is_answer(is_answer_), stop(stop_) {}

  const std::string what;
  const bool is_answer;
  const std::atomic<bool>* const stop;
  std::mutex mu;
  std::condition_variable ready;
  std::condition_variable room;
  std::deque<std::pair<T, std::size_t>> items;  // Guarded by mu. Each with its cost.
  std::size_t waiting_cost = 0;                 // Guarded by mu. Sum of the costs in items.
  std::size_t rows = 0;                         // Guarded by mu. Messages pushed in all.
  std::size_t bytes = 0;                        // Guarded by mu. Their body bytes in all.
  bool ended = false;                           // Guarded by mu.
  std::optional<TwsError> error;                // Guarded by mu. Set when it ended by an error.

  // Called by the router with the size of the message body the item was decoded from. push
  // after the end is dropped; a push past a bound ends the queue instead.
  void push(T item, std::size_t body_bytes = 0) {
    {
      std::unique_lock<std::mutex> lock(mu);
      if (ended)
        return;
      const std::size_t cost = sizeof(T) + body_bytes;
      auto full = [&] { return !items.empty() && waiting_cost + cost > kMaxWaitingBytes; };
      if (is_answer && ++rows > kMaxAnswerRows) {
        end_locked(too_many_rows_error(what));
      } else if (is_answer && (bytes += body_bytes) > kMaxAnswerBytes) {
        end_locked(too_many_bytes_error(what));
      } else if (!is_answer && full()) {
        end_locked(unread_error(what));
      } else {
        // The owner's reads, its release and the end of the stream all wake this wait; the
        // connection's close is polled, since it cannot reach every queue.
        while (full() && !ended && !(stop && stop->load()))
          room.wait_for(lock, std::chrono::milliseconds(50));
        if (ended || full())
          return;
        items.emplace_back(std::move(item), cost);
        waiting_cost += cost;
      }
    }
    ready.notify_all();
  }
  void end(std::optional<TwsError> why) {
    {
      std::lock_guard<std::mutex> lock(mu);
      end_locked(std::move(why));
    }
    ready.notify_all();
  }
  void end_locked(std::optional<TwsError> why) {
    if (ended)
      return;
    ended = true;
    error = std::move(why);
    room.notify_all();
  }
};
}  // namespace detail

// What a non-blocking or bounded read found.
enum class ReadStatus {
  Item,   // an item was taken
  Empty,  // nothing waiting (yet)
  Ended,  // the subscription has ended and nothing is left to read
};

template <class T>
struct ReadResult {
  ReadStatus status = ReadStatus::Empty;
  std::optional<T> item;  // set only with ReadStatus::Item
};

// The time limits of one request's answer: the longest wait for each message, and the longest
// time for the whole answer from the request on.
struct AnswerLimits {
  std::chrono::milliseconds idle;
  std::chrono::milliseconds whole;
};

// The answer stream of one request. Items are queued from the moment the request is sent until
// the stream ends: at the request's end marker (account-summary end, position end, open-order
// end, ...), at an error for the request, or when the connection ends. Items queued before the
// end stay readable after it. Move-only; one reader at a time. Releasing it sends the request's
// cancel message (if the request has one and the connection is still open).
template <class T>
class Subscription {
 public:
  // With `limits`, next() ends the stream with a NoAnswer error when no item arrives within
  // their idle limit, or when the stream has not ended by their whole limit from now; without,
  // next() waits as long as the stream runs.
  Subscription(std::shared_ptr<detail::SubscriptionQueue<T>> queue, int32_t request_id,
               std::function<void()> on_release, std::optional<AnswerLimits> limits = std::nullopt)
      : queue_(std::move(queue)),
        request_id_(request_id),
        on_release_(std::move(on_release)),
        limits_(limits),
        deadline_(std::chrono::steady_clock::now() +
                  (limits ? limits->whole : std::chrono::milliseconds{})) {}
  Subscription(Subscription&& other) noexcept
      : queue_(std::move(other.queue_)),
        request_id_(other.request_id_),
        on_release_(std::move(other.on_release_)),
        limits_(other.limits_),
        deadline_(other.deadline_) {
    other.on_release_ = nullptr;
  }
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      release();
      queue_ = std::move(other.queue_);
      request_id_ = other.request_id_;
      on_release_ = std::move(other.on_release_);
      limits_ = other.limits_;
      deadline_ = other.deadline_;
      other.on_release_ = nullptr;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { release(); }

  // Blocks until the next item, or returns nullopt once the stream has ended and is drained.
  // With limits, a wait that outlasts the idle limit, or a stream still running at the whole
  // limit, ends the stream with a NoAnswer error (items already queued stay readable).
  std::optional<T> next() {
    std::unique_lock<std::mutex> lock(queue_->mu);
    auto waiting = [&] { return !queue_->items.empty() || queue_->ended; };
    if (!limits_) {
      queue_->ready.wait(lock, waiting);
      return take_locked().item;
    }
    const auto idle_end = std::chrono::steady_clock::now() + limits_->idle;
    const bool whole_first = deadline_ <= idle_end;
    if (!queue_->ready.wait_until(lock, whole_first ? deadline_ : idle_end, waiting)) {
      queue_->end_locked(whole_first ? detail::incomplete_answer_error(queue_->what, limits_->whole)
                                     : detail::no_answer_error(queue_->what, limits_->idle));
    } else if (!queue_->ended && std::chrono::steady_clock::now() >= deadline_) {
      queue_->end_locked(detail::incomplete_answer_error(queue_->what, limits_->whole));
    }
    return take_locked().item;
  }

  // Moves the end of the whole limit earlier, to `deadline` (a request sent again after a reset
  // keeps the limit of its first try).
  void limit_until(std::chrono::steady_clock::time_point deadline) {
    deadline_ = std::min(deadline_, deadline);
  }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // Like next, but waits at most until `deadline`.
  ReadResult<T> next_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(queue_->mu);
    queue_->ready.wait_until(lock, deadline,
                             [&] { return !queue_->items.empty() || queue_->ended; });
    return take_locked();
  }

  // Takes the next waiting item without blocking.
  ReadResult<T> try_next() {
    std::lock_guard<std::mutex> lock(queue_->mu);
    return take_locked();
  }

  // True once the stream has ended (items may still be waiting).
  bool ended() const {
    std::lock_guard<std::mutex> lock(queue_->mu);
    return queue_->ended;
  }

  // Why the stream ended, when it ended by an error (an error message for the request, the
  // connection closed or reset); nullopt while it runs or when it ended at its end marker.
  std::optional<TwsError> error() const {
    std::lock_guard<std::mutex> lock(queue_->mu);
    return queue_->error;
  }

  // The request id the request was sent with (-1 for requests without one).
  int32_t request_id() const { return request_id_; }

 private:
  ReadResult<T> take_locked() {
    if (!queue_->items.empty()) {
      ReadResult<T> r{ReadStatus::Item, std::move(queue_->items.front().first)};
      queue_->waiting_cost -= queue_->items.front().second;
      queue_->items.pop_front();
      queue_->room.notify_all();
      return r;
    }
    return {queue_->ended ? ReadStatus::Ended : ReadStatus::Empty, std::nullopt};
  }
  void release() {
    // Ended first, so that a router waiting for room in it moves on.
    if (queue_ && on_release_)
      queue_->end(std::nullopt);
    if (on_release_) {
      auto fn = std::move(on_release_);
      on_release_ = nullptr;
      fn();
    }
  }

  std::shared_ptr<detail::SubscriptionQueue<T>> queue_;
  int32_t request_id_ = -1;
  std::function<void()> on_release_;
  std::optional<AnswerLimits> limits_;
  std::chrono::steady_clock::time_point deadline_;  // Of the whole answer; with limits_ only.
};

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
