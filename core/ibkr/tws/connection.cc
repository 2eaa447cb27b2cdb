#include "core/ibkr/tws/client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/channel.h"
#include "core/debug.h"
#include "core/ibkr/tws/socket_connect.h"
#include "core/output.h"
#include "core/value_forms.h"

namespace tidedesk::ibkr::tws {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kFirstRequestId = 9000;
constexpr std::string_view kHandshakeEofText =
    "The server may be rejecting connections from this host: failed to fill whole buffer";

TwsError closed_error() { return {ErrorKind::ConnectionClosed, "connection to TWS is closed"}; }

// Splits "host:port" (the host may be a bracketed IPv6 address).
bool split_address(const std::string& address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 >= address.size())
    return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !host.empty() &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

TwsStatus write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return os_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// An open TCP connection that has finished the handshake and sent START_API.
struct Session {
  int fd = -1;
  int server_version = 0;
  std::string connection_time;
  FrameBuffer buffer;  // bytes that arrived after the server's version message
};

TwsResult<Session> open_session(const std::string& address, int32_t client_id,
                                const ClientOptions& options) {
  std::string host, port;
  if (!split_address(address, host, port)) {
    return TwsError{ErrorKind::InvalidArgument,
                    fmt::format("invalid address \"{}\" (expected host:port)", address)};
  }
  auto addresses = resolve(host, port);
  if (!addresses)
    return addresses.error();
  auto connected = connect_first(addresses.value(), options.connect_timeout);
  if (!connected)
    return connected.error();
  int fd = connected.value();
  // The handshake has its own time, counted from the moment the connection stands.
  auto deadline = Clock::now() + options.handshake_timeout;

  auto fail = [&](TwsError e) -> TwsResult<Session> {
    ::close(fd);
    return e;
  };
  timeval send_timeout{};
  send_timeout.tv_sec = std::max<int64_t>(1, options.handshake_timeout.count() / 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  if (auto w = write_all(fd, handshake_prefix(kMinServerVersion, kMaxServerVersion)); !w) {
    return fail(w.error());
  }
  Session s;
  std::optional<std::string> first;
  char chunk[4096];
  while (!first) {
    if (!wait_fd(fd, POLLIN, deadline)) {
      return fail({ErrorKind::TimedOut, fmt::format("no answer to the handshake within {} ms",
                                                    options.handshake_timeout.count())});
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0)
      return fail({ErrorKind::UnexpectedEof, std::string(kHandshakeEofText)});
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(os_error(errno));
    }
    s.buffer.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    auto next = s.buffer.next();
    if (!next)
      return fail(next.error());
    first = std::move(next.value());
  }
  FieldReader r(*first);
  int version = r.integer();
  s.connection_time = r.text();
  if (!r.ok())
    return fail(protocol_error("unreadable server version in the handshake answer"));
  if (version < kMinServerVersion || version > kMaxServerVersion) {
    return fail(
        protocol_error(fmt::format("server version {} is outside the supported range {}..{}",
                                   version, kMinServerVersion, kMaxServerVersion)));
  }
  s.server_version = version;
  std::string start = encode_outgoing(StartApi{client_id, ""}, version);
  if (auto w = write_all(fd, frame_body(start)); !w)
    return fail(w.error());
  s.fd = fd;
  return s;
}

// Calls `each` with every piece of `text` between commas, the empty ones too.
template <class Each>
void for_each_piece(std::string_view text, Each each) {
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
  std::size_t names = 0;
  for_each_piece(text, [&](std::string_view piece) { names += piece.empty() ? 0 : 1; });
  if (names > kMaxManagedAccounts) {
    return TwsError{ErrorKind::TooLarge,
                    fmt::format("TWS sent more than {} managed accounts", kMaxManagedAccounts)};
  }
  std::vector<std::string> out;
  out.reserve(names);
  for_each_piece(text, [&](std::string_view piece) {
    if (!piece.empty())
      out.emplace_back(piece);
  });
  return out;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0)
    return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// The request id of a message that could not be decoded, when its kind carries one, so that
// the request waiting for it learns of the failure instead of waiting on.
std::optional<int32_t> request_id_of(std::string_view body, int sv) {
  FieldReader r(body);
  int32_t id = r.integer();
  switch (static_cast<InMsg>(id)) {
    case InMsg::SymbolSamples:
    case InMsg::Pnl:
      break;
    case InMsg::ContractData:
      if (sv < sv::kSizeRules)
        r.skip();
      break;
    case InMsg::ContractDataEnd:
    case InMsg::AccountSummary:
    case InMsg::AccountSummaryEnd:
      r.skip();
      break;
    default:
      return std::nullopt;
  }
  int32_t request = r.integer();
  if (!r.ok())
    return std::nullopt;
  return request;
}

// The id of a message for a diagnostic line: the number, or the first field quoted when it is
// not one.
std::string message_id_text(std::string_view body) {
  std::string_view first = body.substr(0, body.find('\0'));
  if (auto id = parse_integer(first))
    return std::to_string(*id);
  return quoted_form(cut_chars(first, 32));
}

template <class T>
using QueuePtr = std::shared_ptr<detail::SubscriptionQueue<T>>;

// A queue for the answer of one request, named in its error texts ("the positions request"),
// or (`is_answer` false) for an open-ended stream.
template <class T>
QueuePtr<T> new_queue(std::string what, const std::atomic<bool>* stop, bool is_answer = true) {
  return std::make_shared<detail::SubscriptionQueue<T>>(std::move(what), is_answer, stop);
}

}  // namespace

namespace detail {

TwsError no_answer_error(std::string_view what, std::chrono::milliseconds idle_limit) {
  return {ErrorKind::NoAnswer,
          fmt::format("TWS sent no answer to {} within {}", what, duration_text(idle_limit))};
}
TwsError too_many_rows_error(std::string_view what) {
  return {ErrorKind::TooLarge,
          fmt::format("TWS sent more than {} rows in answer to {}", kMaxAnswerRows, what)};
}
TwsError too_many_bytes_error(std::string_view what) {
  return {ErrorKind::TooLarge, fmt::format("TWS sent more than {} MiB in answer to {}",
                                           kMaxAnswerBytes / (1024 * 1024), what)};
}
TwsError unread_error(std::string_view what) {
  return {ErrorKind::TooLarge,
          fmt::format("more than {} MiB of TWS messages for {} were waiting unread",
                      kMaxWaitingBytes / (1024 * 1024), what)};
}

// What the reader hands the router: a message body, or a change of the connection.
struct ReaderEvent {
  enum class Kind { Frame, Reset, Reconnected, Closed } kind = Kind::Frame;
  std::string body;
  TwsError error;
};

// The events between the reader and the router, bounded by the bytes of the bodies waiting:
// when the router falls behind, the reader stops reading and TCP holds the server back, so a
// flood cannot pile up in memory here.
class ReaderQueue {
 public:
  // Bodies waiting at most; one event is always taken, however large.
  static constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;

  // Waits while the queue is full; drops the event once the router has gone.
  void send(ReaderEvent ev) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      space_.wait(lock, [&] {
        return items_.empty() || bytes_ + ev.body.size() <= kMaxBytes || receiver_gone_;
      });
      if (receiver_gone_)
        return;
      bytes_ += ev.body.size();
      items_.push_back(std::move(ev));
    }
    ready_.notify_one();
  }
  // The next event; nullopt once the reader has gone and everything is taken.
  std::optional<ReaderEvent> recv() {
    std::optional<ReaderEvent> ev;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_.wait(lock, [&] { return !items_.empty() || sender_gone_; });
      if (items_.empty())
        return std::nullopt;
      ev = std::move(items_.front());
      items_.pop_front();
      bytes_ -= ev->body.size();
    }
    space_.notify_one();
    return ev;
  }
  void sender_gone() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      sender_gone_ = true;
    }
    ready_.notify_one();
  }
  void receiver_gone() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      receiver_gone_ = true;
    }
    space_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<ReaderEvent> items_;  // Guarded by mu_.
  std::size_t bytes_ = 0;          // Guarded by mu_.
  bool sender_gone_ = false;       // Guarded by mu_.
  bool receiver_gone_ = false;     // Guarded by mu_.
};

class Connection {
 public:
  Connection(std::string address, int32_t client_id, ClientOptions options)
      : address_(std::move(address)), client_id_(client_id), options_(options) {}
  ~Connection() { close(); }

  void start(Session session) {
    fd_ = session.fd;
    server_version_ = session.server_version;
    connection_time_ = std::move(session.connection_time);
    reader_ = std::thread([this, buffer = std::move(session.buffer)]() mutable {
      run_thread_body([&] { run_reader(events_, std::move(buffer)); });
      events_.sender_gone();
    });
    router_ = std::thread([this] {
      run_thread_body([&] { run_router(events_); });
      events_.receiver_gone();
    });
  }

  // Waits for NEXT_VALID_ID; the error when the connection ended or the time ran out first.
  TwsStatus wait_ready() {
    std::unique_lock<std::mutex> lock(mu_);
    bool done = cv_.wait_for(lock, options_.handshake_timeout, [&] { return ready_ || closed_; });
    if (ready_)
      return {};
    if (closed_)
      return close_error_.value_or(closed_error());
    (void)done;
    return TwsError{ErrorKind::TimedOut,
                    fmt::format("no next valid order id from the server within {} ms",
                                options_.handshake_timeout.count())};
  }

  // Ends the connection: every subscription ends and both threads are joined. Idempotent.
  void close() {
    stopping_flag_ = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    {
      std::lock_guard<std::mutex> lock(send_mu_);
      if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
    }
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id())
      reader_.join();
    if (router_.joinable() && router_.get_id() != std::this_thread::get_id())
      router_.join();
  }

  // Sends one request. While a reset is being repaired it waits for the new connection first,
  // unless `wait` is false (cancels: the old connection's requests are gone anyway).
  TwsStatus send(const Outgoing& request, bool wait = true) {
    if (wait) {
      if (auto usable = wait_usable(); !usable)
        return usable;
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || closing_)
        return close_error_.value_or(closed_error());
      if (reconnecting_)
        return TwsError{ErrorKind::ConnectionReset, std::string(kResetText)};
    }
    std::string frame = frame_body(encode_outgoing(request, server_version_.load()));
    std::lock_guard<std::mutex> lock(send_mu_);
    if (fd_ < 0)
      return TwsError{ErrorKind::ConnectionReset, std::string(kResetText)};
    return write_all(fd_, frame);
  }

  // Waits while a reset is being repaired (at most as long as the repair may take); fails when
  // the connection is closed or still not repaired.
  TwsStatus wait_usable() {
    auto budget =
        (options_.handshake_timeout + options_.reconnect_delay) * (options_.reconnect_attempts + 1);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, budget, [&] { return !reconnecting_ || closed_ || closing_; });
    if (closed_ || closing_)
      return close_error_.value_or(closed_error());
    if (reconnecting_)
      return TwsError{ErrorKind::ConnectionReset, std::string(kResetText)};
    return {};
  }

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

  // ---- routing tables, used by the Client's request functions ----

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
  void run_reader(ReaderQueue& tx, FrameBuffer buffer) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(send_mu_);
      fd = fd_;
    }
    bool ready_seen = false;
    bool repairing = false;
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      // Frames that are already whole go first, also the ones that came with the handshake.
      for (;;) {
        auto next = buffer.next();
        if (!next) {
          tx.send({ReaderEvent::Kind::Closed, {}, next.error()});
          drop_fd();
          return;
        }
        if (!next.value())
          break;
        bool became_ready = !ready_seen && is_next_valid_id(*next.value());
        ready_seen = ready_seen || became_ready;
        tx.send({ReaderEvent::Kind::Frame, std::move(*next.value()), {}});
        // After a reconnect, requests wait until the new connection's start messages (its
        // unsolicited MANAGED_ACCTS among them) have been routed.
        if (became_ready && repairing) {
          repairing = false;
          tx.send({ReaderEvent::Kind::Reconnected, {}, {}});
        }
      }
      ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n > 0) {
        buffer.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      int err = n < 0 ? errno : 0;
      if (stopping()) {
        drop_fd();
        tx.send({ReaderEvent::Kind::Closed, {}, closed_error()});
        return;
      }
      if (err == ECONNRESET && ready_seen) {
        begin_reconnect();
        tx.send({ReaderEvent::Kind::Reset,
                 {},
                 TwsError{ErrorKind::ConnectionReset, std::string(kResetText)}});
        auto session = reconnect();
        if (!session) {
          tx.send({ReaderEvent::Kind::Closed, {}, session.error()});
          return;
        }
        fd = session->fd;
        buffer = std::move(session->buffer);
        ready_seen = false;
        repairing = true;
        continue;
      }
      TwsError why = err != 0 ? os_error(err) : closed_error();
      // Before NEXT_VALID_ID the connection is still being set up: an early end is a refusal.
      if (!ready_seen && err == 0)
        why = {ErrorKind::UnexpectedEof, std::string(kHandshakeEofText)};
      drop_fd();
      tx.send({ReaderEvent::Kind::Closed, {}, why});
      return;
    }
  }

  static bool is_next_valid_id(std::string_view body) {
    FieldReader r(body);
    return r.integer() == static_cast<int>(InMsg::NextValidId) && r.ok();
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return closing_;
  }

  void drop_fd() {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

  void begin_reconnect() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      reconnecting_ = true;
    }
    drop_fd();
  }

  // Connects again with the same address and client id, a bounded number of times.
  TwsResult<Session> reconnect() {
    TwsError last{ErrorKind::ConnectionReset, std::string(kResetText)};
    for (int attempt = 0; attempt < options_.reconnect_attempts; ++attempt) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (cv_.wait_for(lock, options_.reconnect_delay, [&] { return closing_; }))
          break;
      }
      auto session = open_session(address_, client_id_, options_);
      if (!session) {
        last = session.error();
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(send_mu_);
        fd_ = session->fd;
      }
      server_version_ = session->server_version;
      if (stopping()) {
        drop_fd();
        return closed_error();
      }
      return session;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      reconnecting_ = false;
    }
    cv_.notify_all();
    return last;
  }

  void end_repair() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      reconnecting_ = false;
    }
    cv_.notify_all();
  }

  void run_router(ReaderQueue& rx) {
    for (;;) {
      auto got = rx.recv();
      if (!got) {
        end_all(closed_error());
        return;
      }
      ReaderEvent& ev = *got;
      switch (ev.kind) {
        case ReaderEvent::Kind::Frame:
          route_frame(ev.body);
          break;
        case ReaderEvent::Kind::Reset:
          end_requests(ev.error);
          break;
        case ReaderEvent::Kind::Reconnected:
          end_repair();
          break;
        case ReaderEvent::Kind::Closed:
          end_all(ev.error);
          return;
      }
    }
  }

  void route_frame(const std::string& body) {
    body_bytes_ = body.size();
    int sv = server_version_.load();
    auto decoded = decode_incoming(body, sv);
    if (!decoded) {
      // Skipped whole: the framing keeps the stream in step.
      debug_line([&] {
        return fmt::format("[tws] skipped message id={} (server version {}): {}",
                           message_id_text(body), sv, decoded.error().text);
      });
      if (auto id = request_id_of(body, sv)) {
        std::lock_guard<std::mutex> lock(mu_);
        if (auto it = routes_.find(*id); it != routes_.end())
          it->second.fail(decoded.error());
      }
      return;
    }
    std::visit([&](auto& m) { dispatch(m); }, decoded.value());
  }

  void dispatch(NextValidId& m) {
    int32_t current = next_order_id_.load();
    while (m.order_id > current && !next_order_id_.compare_exchange_weak(current, m.order_id)) {
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
  }

  void dispatch(ManagedAccounts& m) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& q : managed_waiters_) {
      q->push(m, body_bytes_);
      q->end(std::nullopt);
    }
    managed_waiters_.clear();
  }

  void dispatch(PositionRow& m) {
    std::lock_guard<std::mutex> lock(mu_);
    if (positions_slot_)
      positions_slot_->push(std::move(m), body_bytes_);
  }
  void dispatch(PositionEnd&) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (positions_slot_)
        positions_slot_->end(std::nullopt);
      positions_slot_ = nullptr;
    }
    cv_.notify_all();
  }

  void dispatch(OpenOrder& m) {
    std::lock_guard<std::mutex> lock(mu_);
    if (open_orders_slot_)
      open_orders_slot_->push(m, body_bytes_);
    for (auto& q : order_listeners_)
      q->push(m, body_bytes_);
  }
  void dispatch(OrderStatus& m) {
    std::lock_guard<std::mutex> lock(mu_);
    if (open_orders_slot_)
      open_orders_slot_->push(m, body_bytes_);
    for (auto& q : order_listeners_)
      q->push(m, body_bytes_);
    auto [first, last] = cancel_listeners_.equal_range(m.order_id);
    for (auto it = first; it != last; ++it)
      it->second->push(m, body_bytes_);
  }
  void dispatch(OpenOrderEnd&) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (open_orders_slot_)
        open_orders_slot_->end(std::nullopt);
      open_orders_slot_ = nullptr;
    }
    cv_.notify_all();
  }
  void dispatch(ExecutionData& m) { to_order_listeners(m); }
  void dispatch(CommissionReport& m) { to_order_listeners(m); }

  template <class M>
  void to_order_listeners(M& m) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& q : order_listeners_)
      q->push(m, body_bytes_);
  }

  void dispatch(Notice& m) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = routes_.find(m.id); it != routes_.end()) {
      if (!is_warning_code(m.code)) {
        it->second.fail(TwsError{
            ErrorKind::Server,
            fmt::format("TWS error {} for request {}: {}", m.code, m.id, m.message), m.code});
      }
      return;
    }
    for (auto& q : order_listeners_)
      q->push(m, body_bytes_);
    auto [first, last] = cancel_listeners_.equal_range(m.id);
    for (auto it = first; it != last; ++it)
      it->second->push(m, body_bytes_);
  }

  template <class M>
  void to_route(int32_t id, M& m) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = routes_.find(id); it != routes_.end()) {
      Incoming in(std::move(m));
      it->second.deliver(in, body_bytes_);
    }
  }
  void dispatch(AccountSummaryRow& m) { to_route(m.request_id, m); }
  void dispatch(AccountSummaryEnd& m) { to_route(m.request_id, m); }
  void dispatch(Pnl& m) { to_route(m.request_id, m); }
  void dispatch(SymbolSamples& m) { to_route(m.request_id, m); }
  void dispatch(ContractData& m) { to_route(m.request_id, m); }
  void dispatch(ContractDataEnd& m) { to_route(m.request_id, m); }
  void dispatch(OtherMessage&) {}

  // A reset: every pending request is lost with the old connection. The order-update streams
  // stay open, since they do not belong to a request and go on after the reconnect.
  void end_requests(const TwsError& why) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [id, route] : routes_)
        route.fail(why);
      for (auto& q : managed_waiters_)
        q->end(why);
      managed_waiters_.clear();
      if (positions_slot_)
        positions_slot_->end(why);
      positions_slot_ = nullptr;
      if (open_orders_slot_)
        open_orders_slot_->end(why);
      open_orders_slot_ = nullptr;
      for (auto& [id, q] : cancel_listeners_)
        q->end(why);
    }
    cv_.notify_all();
  }

  void end_all(const TwsError& why) {
    end_requests(why);
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& q : order_listeners_)
        q->end(why);
      closed_ = true;
      reconnecting_ = false;
      if (!close_error_)
        close_error_ = why;
    }
    cv_.notify_all();
  }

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
  // The body size of the message being routed; only the router thread uses it.
  std::size_t body_bytes_ = 0;
  std::thread reader_;
  std::thread router_;
};

}  // namespace detail

using detail::Connection;

TwsError server_version_error(int server_version, int needed, std::string_view feature) {
  return {ErrorKind::ServerVersion, fmt::format("server version {} is too old for {} (needs {})",
                                                server_version, feature, needed)};
}

TwsResult<std::shared_ptr<Client>> Client::connect(const std::string& address, int32_t client_id,
                                                   const ClientOptions& options) {
  auto session = open_session(address, client_id, options);
  if (!session)
    return session.error();
  auto connection = std::make_shared<Connection>(address, client_id, options);
  connection->start(std::move(session.value()));
  if (auto ready = connection->wait_ready(); !ready) {
    connection->close();
    return ready.error();
  }
  return std::shared_ptr<Client>(new Client(std::move(connection)));
}

Client::Client(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

Client::~Client() { connection_->close(); }

std::chrono::milliseconds Client::answer_limit() const {
  return connection_->options().answer_timeout;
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
  auto q = new_queue<ManagedAccounts>("the managed accounts request", connection_->stopping_flag());
  if (!connection_->add_managed_waiter(q))
    return closed_error();
  Subscription<ManagedAccounts> sub(
      q, -1, [c = connection_, q] { c->remove_managed_waiter(q); }, answer_limit());
  if (auto sent = connection_->send(ReqManagedAccts{}); !sent)
    return sent.error();
  if (auto got = sub.next())
    return split_accounts(got->accounts);
  if (auto why = sub.error())
    return *why;
  return std::vector<std::string>{};
}

TwsResult<Subscription<PositionRow>> Client::positions() {
  auto q = new_queue<PositionRow>("the positions request", connection_->stopping_flag());
  auto& c = *connection_;
  if (!c.claim_shared(c.positions_slot_, q, c.open_positions_))
    return closed_error();
  std::weak_ptr<Connection> weak = connection_;
  Subscription<PositionRow> sub(
      q, -1,
      [weak, q] {
        if (auto conn = weak.lock()) {
          if (conn->release_shared(conn->positions_slot_, q, conn->open_positions_)) {
            (void)conn->send(CancelPositions{}, false);
          }
        }
      },
      answer_limit());
  if (auto sent = c.send(ReqPositions{}); !sent)
    return sent.error();
  return sub;
}

TwsResult<Subscription<OrderEvent>> Client::all_open_orders() {
  auto q = new_queue<OrderEvent>("the open orders request", connection_->stopping_flag());
  auto& c = *connection_;
  if (!c.claim_shared(c.open_orders_slot_, q, c.open_order_requests_))
    return closed_error();
  std::weak_ptr<Connection> weak = connection_;
  Subscription<OrderEvent> sub(
      q, -1,
      [weak, q] {
        if (auto conn = weak.lock()) {
          conn->release_shared(conn->open_orders_slot_, q, conn->open_order_requests_);
        }
      },
      answer_limit());
  if (auto sent = c.send(ReqAllOpenOrders{}); !sent)
    return sent.error();
  return sub;
}

namespace {

// Registers a route for `id` that feeds `q` through `deliver`; the subscription it returns
// removes the route on release and sends `cancel` (if any) while the connection is open. Its
// reads wait at most `idle_limit` for each message (none: as long as the stream runs).
template <class T, class Deliver>
TwsResult<Subscription<T>> routed(const std::shared_ptr<Connection>& conn, int32_t id,
                                  const QueuePtr<T>& q, Deliver deliver,
                                  std::optional<Outgoing> cancel,
                                  std::optional<std::chrono::milliseconds> idle_limit) {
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
      idle_limit);
}

}  // namespace

TwsResult<Subscription<AccountSummaryRow>> Client::account_summary(const std::string& group,
                                                                   const std::string& tags) {
  int32_t id = next_request_id();
  auto q =
      new_queue<AccountSummaryRow>("the account summary request", connection_->stopping_flag());
  auto sub = routed<AccountSummaryRow>(
      connection_, id, q,
      [](detail::SubscriptionQueue<AccountSummaryRow>& queue, Incoming& m, std::size_t bytes) {
        if (auto* row = std::get_if<AccountSummaryRow>(&m))
          queue.push(std::move(*row), bytes);
        if (std::holds_alternative<AccountSummaryEnd>(m))
          queue.end(std::nullopt);
      },
      Outgoing{CancelAccountSummary{id}}, answer_limit());
  if (!sub)
    return sub;
  if (auto sent = connection_->send(ReqAccountSummary{id, group, tags}); !sent) {
    return sent.error();
  }
  return sub;
}

TwsResult<Subscription<Pnl>> Client::pnl(const std::string& account,
                                         const std::string& model_code) {
  int sv = server_version();
  if (sv < sv::kPnl)
    return server_version_error(sv, sv::kPnl, "profit and loss");
  int32_t id = next_request_id();
  auto q = new_queue<Pnl>("the P&L stream", connection_->stopping_flag(), false);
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
  auto q = new_queue<OrderEvent>("the order-update stream", connection_->stopping_flag(), false);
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
  request.order.order_id = order_id;
  return connection_->send(request);
}

TwsResult<Subscription<OrderEvent>> Client::cancel_order(
    int32_t order_id, const std::string& manual_order_cancel_time) {
  auto q = new_queue<OrderEvent>("the cancel order request", connection_->stopping_flag());
  if (!connection_->add_cancel_listener(order_id, q))
    return closed_error();
  std::weak_ptr<Connection> weak = connection_;
  Subscription<OrderEvent> sub(
      q, -1,
      [weak, order_id, q] {
        if (auto c = weak.lock())
          c->remove_cancel_listener(order_id, q);
      },
      answer_limit());
  CancelOrder request;
  request.order_id = order_id;
  request.manual_order_cancel_time = manual_order_cancel_time;
  if (auto sent = connection_->send(request); !sent)
    return sent.error();
  return sub;
}

TwsResult<std::vector<ContractDescription>> Client::matching_symbols(const std::string& pattern) {
  int sv = server_version();
  if (sv < sv::kMatchingSymbols) {
    return server_version_error(sv, sv::kMatchingSymbols, "matching symbols");
  }
  int32_t id = next_request_id();
  auto q = new_queue<SymbolSamples>("the matching symbols request", connection_->stopping_flag());
  auto sub = routed<SymbolSamples>(
      connection_, id, q,
      [](detail::SubscriptionQueue<SymbolSamples>& queue, Incoming& m, std::size_t bytes) {
        if (auto* s = std::get_if<SymbolSamples>(&m)) {
          queue.push(std::move(*s), bytes);
          queue.end(std::nullopt);
        }
      },
      std::nullopt, answer_limit());
  if (!sub)
    return sub.error();
  if (auto sent = connection_->send(ReqMatchingSymbols{id, pattern}); !sent)
    return sent.error();
  if (auto samples = sub->next())
    return std::move(samples->descriptions);
  auto why = sub->error();
  if (why && (why->kind == ErrorKind::Server || why->kind == ErrorKind::Protocol ||
              is_bound_error(*why))) {
    return *why;
  }
  return std::vector<ContractDescription>{};
}

TwsResult<std::vector<ContractDetails>> Client::contract_details(const Contract& contract) {
  int32_t id = next_request_id();
  auto q = new_queue<ContractDetails>("the contract details request", connection_->stopping_flag());
  auto sub = routed<ContractDetails>(
      connection_, id, q,
      [](detail::SubscriptionQueue<ContractDetails>& queue, Incoming& m, std::size_t bytes) {
        if (auto* d = std::get_if<ContractData>(&m))
          queue.push(std::move(d->details), bytes);
        if (std::holds_alternative<ContractDataEnd>(m))
          queue.end(std::nullopt);
      },
      std::nullopt, answer_limit());
  if (!sub)
    return sub.error();
  if (auto sent = connection_->send(ReqContractData{id, contract}); !sent)
    return sent.error();
  std::vector<ContractDetails> out;
  while (auto d = sub->next())
    out.push_back(std::move(*d));
  if (auto why = sub->error())
    return *why;
  return out;
}

}  // namespace tidedesk::ibkr::tws
