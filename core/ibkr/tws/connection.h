#pragma once

// The connection behind a Client and its two threads.
//
// The reader only takes whole frames off the socket, so a slow subscriber never stalls the
// socket read in the middle of a frame; the router decodes each frame and hands it to the
// queue it belongs to. Between them sits a queue bounded by what its messages take in memory:
// when the router falls behind, the reader stops reading and TCP holds the server back, so a
// flood waits in the server, not in this process's memory.
//
// A reset after the connection was ready is repaired in the reader thread itself: it ends
// every pending request (their answers are gone with the old socket), connects again with the
// same address and client id a bounded number of times, and lets requests through only once
// the new connection's start messages have been routed. The order-update streams do not
// belong to a request and go on across the repair.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/bounded_queue.h"
#include "core/ibkr/tws/client_options.h"
#include "core/ibkr/tws/handshake.h"
#include "core/ibkr/tws/subscription.h"

namespace tidedesk::ibkr::tws::detail {

// Request ids start well above the order ids a fresh account hands out, so that a notice
// for one is never taken for the other in a log.
inline constexpr int32_t kFirstRequestId = 9000;

TwsError closed_error();

template <class T>
using QueuePtr = std::shared_ptr<SubscriptionQueue<T>>;

// What the reader hands the router: a message body, or a change of the connection.
struct ReaderEvent {
  enum class Kind { Frame, Reset, Reconnected, Closed } kind = Kind::Frame;
  std::string body;
  TwsError error;
};

// The events between the reader and the router, bounded by what they take in memory: when the
// router falls behind, the reader stops reading and TCP holds the server back, so a flood cannot
// pile up in memory here. Each event weighs its body and its own record, so that a flood of
// empty messages is held back as well as one of large ones.
class ReaderQueue : public BoundedQueue<ReaderEvent> {
 public:
  // Weight waiting at most; one event is always taken, however large.
  static constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;

  // What one event takes: its record in the queue and its body's storage.
  static std::size_t weight(const ReaderEvent& ev) {
    return sizeof(std::pair<ReaderEvent, std::size_t>) + ev.body.capacity();
  }

  // The reader ends it when it stops, the router closes it when it stops: an event sent
  // after that is dropped.
  ReaderQueue() : BoundedQueue(kMaxBytes, &ReaderQueue::weight) {}
};

class Connection {
 public:
  Connection(std::string address, int32_t client_id, ClientOptions options)
      : address_(std::move(address)), client_id_(client_id), options_(options) {}
  ~Connection() { close(); }

  void start(Session session);

  // Waits for NEXT_VALID_ID; the error when the connection ended or the time ran out first.
  TwsStatus wait_ready();

  // Ends the connection: every subscription ends and both threads are joined. Idempotent.
  void close();

  // Sends one request. While a reset is being repaired it waits for the new connection first,
  // unless `wait` is false (cancels: the old connection's requests are gone anyway).
  TwsStatus send(const Outgoing& request, bool wait = true);

  // Waits while a reset is being repaired (at most as long as the repair may take); fails when
  // the connection is closed or still not repaired.
  TwsStatus wait_usable();

  int server_version() const { return server_version_.load(); }
  const std::string& connection_time() const { return connection_time_; }
  int32_t client_id() const { return client_id_; }
  const ClientOptions& options() const { return options_; }
  // Set once close() begins; ends the router's waits for room in a full answer queue.
  const std::atomic<bool>* stopping_flag() const { return &stopping_flag_; }
  bool is_connected() {
    std::lock_guard<std::mutex> lock(mu_);
    return !closed_ && !closing_;
  }
  int32_t next_request_id() { return next_request_id_.fetch_add(1); }
  int32_t next_order_id() { return next_order_id_.fetch_add(1); }

  // The routing tables: the Client's request functions say here where the messages of their
  // request ids, and of the streams without an id, go.

  struct Route {
    std::function<void(Incoming&, std::size_t body_bytes)> deliver;
    std::function<void(const TwsError&)> fail;
  };

  // Registers a route for a request id; false when the connection is already closed.
  bool add_route(int32_t id, Route route) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || closing_)
      return false;
    routes_[id] = std::move(route);
    return true;
  }
  void remove_route(int32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_.erase(id);
  }

  bool add_managed_waiter(const QueuePtr<ManagedAccounts>& q) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || closing_)
      return false;
    managed_waiters_.push_back(q);
    return true;
  }
  void remove_managed_waiter(const QueuePtr<ManagedAccounts>& q) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(managed_waiters_, q);
  }

  // Positions and open orders carry no request id: one request of each kind is answered at a
  // time, so a new one waits until the current one has reached its end marker.
  template <class T>
  bool claim_shared(QueuePtr<T>& slot, const QueuePtr<T>& q, int& open_count) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return slot == nullptr || closed_ || closing_; });
    if (closed_ || closing_)
      return false;
    slot = q;
    ++open_count;
    return true;
  }
  // Releases a positions or open-orders stream; true when it was the last open one.
  template <class T>
  bool release_shared(QueuePtr<T>& slot, const QueuePtr<T>& q, int& open_count) {
    bool last;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (slot == q)
        slot = nullptr;
      last = --open_count == 0;
    }
    cv_.notify_all();
    return last;
  }
  QueuePtr<PositionRow> positions_slot_;   // Guarded by mu_.
  int open_positions_ = 0;                 // Guarded by mu_.
  QueuePtr<OrderEvent> open_orders_slot_;  // Guarded by mu_.
  int open_order_requests_ = 0;            // Guarded by mu_.

  bool add_order_listener(const QueuePtr<OrderEvent>& q) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || closing_)
      return false;
    order_listeners_.push_back(q);
    return true;
  }
  void remove_order_listener(const QueuePtr<OrderEvent>& q) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(order_listeners_, q);
  }
  bool add_cancel_listener(int32_t order_id, const QueuePtr<OrderEvent>& q) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || closing_)
      return false;
    cancel_listeners_.emplace(order_id, q);
    return true;
  }
  void remove_cancel_listener(int32_t order_id, const QueuePtr<OrderEvent>& q) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [first, last] = cancel_listeners_.equal_range(order_id);
    for (auto it = first; it != last; ++it) {
      if (it->second == q) {
        cancel_listeners_.erase(it);
        break;
      }
    }
  }

 private:
  // The reader thread: whole frames to `tx`, and the repair of a reset.
  void run_reader(ReaderQueue& tx, FrameBuffer buffer);
  static bool is_next_valid_id(std::string_view body) {
    FieldReader r(body);
    return r.integer() == static_cast<int>(InMsg::NextValidId) && r.ok();
  }
  bool stopping();
  void drop_fd();
  void begin_reconnect();
  // Connects again with the same address and client id, a bounded number of times.
  TwsResult<Session> reconnect();
  void end_repair();

  // The router thread: decodes each frame and hands it to the queues it belongs to.
  void run_router(ReaderQueue& rx);
  void route_frame(const std::string& body);
  void dispatch(NextValidId& m);
  void dispatch(ManagedAccounts& m);
  void dispatch(PositionRow& m);
  void dispatch(PositionEnd&);
  void dispatch(OpenOrder& m);
  void dispatch(OrderStatus& m);
  void dispatch(OpenOrderEnd&);
  void dispatch(ExecutionData& m) { to_order_listeners(m); }
  void dispatch(CommissionReport& m) { to_order_listeners(m); }
  void dispatch(Notice& m);
  void dispatch(AccountSummaryRow& m) { to_route(m.request_id, m); }
  void dispatch(AccountSummaryEnd& m) { to_route(m.request_id, m); }
  void dispatch(Pnl& m) { to_route(m.request_id, m); }
  void dispatch(SymbolSamples& m) { to_route(m.request_id, m); }
  void dispatch(ContractData& m) { to_route(m.request_id, m); }
  void dispatch(ContractDataEnd& m) { to_route(m.request_id, m); }
  void dispatch(OtherMessage&) {}
  template <class M>
  void to_order_listeners(M& m);
  template <class M>
  void to_route(int32_t id, M& m);

  // A reset: every pending request is lost with the old connection. The order-update streams
  // stay open, since they do not belong to a request and go on after the reconnect.
  void end_requests(const TwsError& why);
  // The end for good: end_requests, the order-update streams too, and no more requests.
  void end_all(const TwsError& why);

  const std::string address_;
  const int32_t client_id_;
  const ClientOptions options_;
  std::atomic<int> server_version_{0};
  std::string connection_time_;  // Written before the threads start.
  std::atomic<int32_t> next_request_id_{kFirstRequestId};
  std::atomic<int32_t> next_order_id_{0};

  std::mutex send_mu_;  // Serialises writes; guards fd_.
  int fd_ = -1;         // Guarded by send_mu_.

  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;                   // Guarded by mu_. NEXT_VALID_ID has arrived.
  bool closing_ = false;                 // Guarded by mu_. close() was called.
  bool closed_ = false;                  // Guarded by mu_. The router has ended everything.
  bool reconnecting_ = false;            // Guarded by mu_.
  std::optional<TwsError> close_error_;  // Guarded by mu_.
  std::map<int32_t, Route> routes_;      // Guarded by mu_.
  std::vector<QueuePtr<ManagedAccounts>> managed_waiters_;         // Guarded by mu_.
  std::vector<QueuePtr<OrderEvent>> order_listeners_;              // Guarded by mu_.
  std::multimap<int32_t, QueuePtr<OrderEvent>> cancel_listeners_;  // Guarded by mu_.

  ReaderQueue events_;
  std::atomic<bool> stopping_flag_{false};
  // Set when a send met a reset of the current socket, whose reader then sees only an end.
  std::atomic<bool> send_met_reset_{false};
  // The body size of the message being routed; only the router thread uses it.
  std::size_t body_bytes_ = 0;
  std::thread reader_;
  std::thread router_;
};

}  // namespace tidedesk::ibkr::tws::detail
