/*
 * Runs one live TWS connection on two threads sharing a ReaderQueue: the reader thread receives
 * bytes, cuts them into frames and pushes Frame, Reset, Reconnected and Closed events; the router
 * thread takes them in order, decodes each frame and hands it to the matching request, slot or
 * listener under mu_. Callers send from their own threads under send_mu_, which also guards fd_
 * because the reader closes and replaces it. start comes first, then wait_ready until
 * NEXT_VALID_ID is routed; close shuts the socket to wake the reader and joins both threads. After
 * a reset of a ready connection the reader reconnects by itself, and sends wait while
 * reconnecting_ is set.
 */
#include "core/ibkr/tws/connection.h"

#include <cerrno>

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/base/debug.h"
#include "core/base/output.h"
#include "core/base/utf8.h"
#include "core/base/value_forms.h"
#include "core/ibkr/tws/socket_connect.h"

namespace tidedesk::ibkr::tws::detail {

namespace {

// The request id of a message that could not be decoded, when its kind carries one, so that
// the request waiting for it learns of the failure instead of waiting on.
std::optional<int32_t> request_id_of(std::string_view body, int sv) {
  FieldReader r(body);
  int32_t id = r.integer();
  // Each kind handled here carries its request id at a known place: right after the message id for
  // symbol samples and PnL, after one more field for the others, and for contract data that extra
  // field exists only below sv::kSizeRules.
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
  // A body too short to hold the id leaves the reader failed, and no request is told.
  if (!r.ok())
    return std::nullopt;
  return request;
}

// The id of a message for a diagnostic line: the number, or the first field quoted when it is
// not one.
std::string message_id_text(std::string_view body) {
  // Only the first field is used; one that is not a number is cut to 32 characters and quoted, so
  // a garbled body cannot flood the debug line.
  std::string_view first = body.substr(0, body.find('\0'));
  if (auto id = parse_integer(first))
    return std::to_string(*id);
  return quoted_form(cut_chars(first, 32));
}

}  // namespace

TwsError closed_error() { return {ErrorKind::ConnectionClosed, "connection to TWS is closed"}; }

// fd_ and the server version are stored before the threads start, so the reader's first copy of
// fd_ is this session's socket; the session's buffer goes to the reader so bytes that arrived with
// the handshake are framed before the first recv.
void Connection::start(Session session) {
  fd_ = session.fd;
  server_version_ = session.server_version;
  connection_time_ = std::move(session.connection_time);
  reader_ = std::thread([this, buffer = std::move(session.buffer)]() mutable {
    run_thread_body([&] { run_reader(events_, std::move(buffer)); });
    events_.end();
  });
  router_ = std::thread([this] {
    run_thread_body([&] { run_router(events_); });
    events_.close();
  });
}

TwsStatus Connection::wait_ready() {
  std::unique_lock<std::mutex> lock(mu_);
  // ready_ is set when the router dispatches NextValidId; ready_ is checked before closed_, so a
  // connection that became ready and then closed still counts as ready, and only a plain timeout
  // becomes TimedOut.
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

void Connection::close() {
  // closing_ is set under mu_ and waiters notified, so wait_usable, wait_ready and the reconnect
  // delay return at once.
  stopping_flag_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    // shutdown wakes the reader out of recv; it then sees stopping() and ends with Closed.
    if (fd_ >= 0)
      ::shutdown(fd_, SHUT_RDWR);
  }
  // close may run on the reader or router thread itself, which cannot join itself.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id())
    reader_.join();
  if (router_.joinable() && router_.get_id() != std::this_thread::get_id())
    router_.join();
}

TwsStatus Connection::send(const Outgoing& request, bool wait) {
  // With wait, a send waits out a reconnect; without it, a send during a reconnect is refused at
  // once with the reset error.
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
  // Encoded with the current server version, which a reconnect may change.
  std::string frame = frame_body(encode_outgoing(request, server_version_.load()));
  std::lock_guard<std::mutex> lock(send_mu_);
  // The reader may have dropped the socket after the check above, which shows here as fd_ below
  // zero.
  if (fd_ < 0)
    return TwsError{ErrorKind::ConnectionReset, std::string(kResetText)};
  auto written = write_all(fd_, frame);
  // The socket reports a reset only once, so a reset met here is recorded for the reader, which
  // would otherwise see only an orderly end.
  if (!written.ok() && written.error().kind == ErrorKind::ConnectionReset)
    send_met_reset_ = true;
  return written;
}

TwsStatus Connection::wait_usable() {
  // The budget covers the first session and every reconnect attempt: handshake 5 s, delay 1 s and
  // 3 attempts wait up to (5 + 1) * 4 = 24 s; still reconnecting after that gives a reset error.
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

void Connection::run_reader(ReaderQueue& tx, FrameBuffer buffer) {
  // Copied once under send_mu_ so recv needs no lock; only this thread replaces it, after a
  // reconnect.
  int fd;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    fd = fd_;
  }
  // ready_seen: NEXT_VALID_ID has arrived on the current session. repairing: a reconnect waits for
  // that message before sends are let through.
  bool ready_seen = false;
  bool repairing = false;
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    // Frames that are already whole go first, also the ones that came with the handshake.
    for (;;) {
      auto next = buffer.next();
      // A framing failure leaves the buffer failed for good, so the connection ends.
      if (!next) {
        tx.push({ReaderEvent::Kind::Closed, {}, next.error()});
        drop_fd();
        return;
      }
      if (!next.value())
        break;
      // Only the first NEXT_VALID_ID of a session marks it ready.
      bool became_ready = !ready_seen && is_next_valid_id(*next.value());
      ready_seen = ready_seen || became_ready;
      tx.push({ReaderEvent::Kind::Frame, std::move(*next.value()), {}});
      // After a reconnect, requests wait until the new connection's start messages (its
      // unsolicited MANAGED_ACCTS among them) have been routed.
      if (became_ready && repairing) {
        repairing = false;
        tx.push({ReaderEvent::Kind::Reconnected, {}, {}});
      }
    }
    // n == 0 is the peer's orderly close; n < 0 an error in errno.
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n > 0) {
      buffer.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    int err = n < 0 ? errno : 0;
    // The socket reports a reset once: when a send met it first, the reader sees only the end.
    if (err == 0 && send_met_reset_.exchange(false))
      err = ECONNRESET;
    // While closing, recv ended because of close's shutdown, so the result is a plain close
    // whatever errno says.
    if (stopping()) {
      drop_fd();
      tx.push({ReaderEvent::Kind::Closed, {}, closed_error()});
      return;
    }
    // Only a reset of a ready connection is repaired: a reset during setup is a refusal, and an
    // orderly close is the server ending the session, so retrying either would only repeat it.
    // The Reset event goes through the queue, so the router ends the old requests only after
    // every frame that arrived before the reset has been routed.
    if (err == ECONNRESET && ready_seen) {
      begin_reconnect();
      tx.push({ReaderEvent::Kind::Reset,
               {},
               TwsError{ErrorKind::ConnectionReset, std::string(kResetText)}});
      // reconnect runs on this thread, so no frames are read meanwhile; when every attempt fails
      // the connection ends with the last attempt's error.
      auto session = reconnect();
      if (!session) {
        tx.push({ReaderEvent::Kind::Closed, {}, session.error()});
        return;
      }
      fd = session->fd;
      buffer = std::move(session->buffer);
      // The new session must send its own NEXT_VALID_ID before requests go through again.
      ready_seen = false;
      repairing = true;
      continue;
    }
    TwsError why = err != 0 ? os_error(err) : closed_error();
    // Before NEXT_VALID_ID the connection is still being set up: an early end is a refusal.
    if (!ready_seen && err == 0)
      why = {ErrorKind::UnexpectedEof, std::string(kHandshakeEofText)};
    drop_fd();
    tx.push({ReaderEvent::Kind::Closed, {}, why});
    return;
  }
}

bool Connection::stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return closing_;
}

void Connection::drop_fd() {
  std::lock_guard<std::mutex> lock(send_mu_);
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

// reconnecting_ is set first so sends arriving now wait or refuse instead of writing; the old
// socket is closed and a stale reset flag cleared, so it cannot turn the new socket's orderly end
// into a reset.
void Connection::begin_reconnect() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    reconnecting_ = true;
  }
  drop_fd();
  send_met_reset_ = false;
}

// Each attempt first waits reconnect_delay and stops early if close begins. On success
// reconnecting_ stays set until the router handles Reconnected; on failure it is cleared here.
// Zero attempts return the reset error at once.
TwsResult<Session> Connection::reconnect() {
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
    // A close that began during the connect shut down the old socket, not this one, so it is
    // closed here.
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

void Connection::end_repair() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    reconnecting_ = false;
  }
  cv_.notify_all();
}

// Events are handled strictly in queue order; a take that yields no item ends everything as
// closed.
void Connection::run_router(ReaderQueue& rx) {
  for (;;) {
    auto got = rx.take();
    if (got.status != TakeStatus::Item) {
      end_all(closed_error());
      return;
    }
    ReaderEvent& ev = *got.item;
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

void Connection::route_frame(const std::string& body) {
  // Set before dispatch; the dispatch methods pass it along with every message they push.
  body_bytes_ = body.size();
  int sv = server_version_.load();
  auto decoded = decode_incoming(body, sv);
  if (!decoded) {
    // Skipped whole: the framing keeps the stream in step.
    debug_line([&] {
      return fmt::format("[tws] skipped message id={} (server version {}): {}",
                         message_id_text(body), sv, decoded.error().text);
    });
    // A frame that cannot be decoded fails only the request it names; other messages are dropped.
    if (auto id = request_id_of(body, sv)) {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = routes_.find(*id); it != routes_.end())
        it->second.fail(decoded.error());
    }
    return;
  }
  std::visit([&](auto& m) { dispatch(m); }, decoded.value());
}

void Connection::dispatch(NextValidId& m) {
  int32_t current = next_order_id_.load();
  // compare_exchange_weak reloads `current` on failure, so the loop only raises the next order id
  // and stops once it is at least m.order_id; a lower id from a later session never lowers it.
  while (m.order_id > current && !next_order_id_.compare_exchange_weak(current, m.order_id)) {
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    ready_ = true;
  }
  cv_.notify_all();
}

void Connection::dispatch(ManagedAccounts& m) {
  std::lock_guard<std::mutex> lock(mu_);
  // Every waiter gets the same message and is then ended: one answer per waiter, and the list is
  // emptied.
  for (auto& q : managed_waiters_) {
    q->push(m, body_bytes_);
    q->end(std::nullopt);
  }
  managed_waiters_.clear();
}

void Connection::dispatch(PositionRow& m) {
  std::lock_guard<std::mutex> lock(mu_);
  // Rows go only to the current positions request; without one they are dropped.
  if (positions_slot_)
    positions_slot_->push(std::move(m), body_bytes_);
}

void Connection::dispatch(PositionEnd&) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (positions_slot_)
      positions_slot_->end(std::nullopt);
    // The slot is emptied so the next positions request can take it.
    positions_slot_ = nullptr;
  }
  cv_.notify_all();
}

void Connection::dispatch(OpenOrder& m) {
  std::lock_guard<std::mutex> lock(mu_);
  if (open_orders_slot_)
    open_orders_slot_->push(m, body_bytes_);
  for (auto& q : order_listeners_)
    q->push(m, body_bytes_);
}

void Connection::dispatch(OrderStatus& m) {
  std::lock_guard<std::mutex> lock(mu_);
  if (open_orders_slot_)
    open_orders_slot_->push(m, body_bytes_);
  for (auto& q : order_listeners_)
    q->push(m, body_bytes_);
  // Besides the open-orders request and every order listener, a status also reaches each cancel
  // listener registered for its order id.
  auto [first, last] = cancel_listeners_.equal_range(m.order_id);
  for (auto it = first; it != last; ++it)
    it->second->push(m, body_bytes_);
}

void Connection::dispatch(OpenOrderEnd&) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (open_orders_slot_)
      open_orders_slot_->end(std::nullopt);
    open_orders_slot_ = nullptr;
  }
  cv_.notify_all();
}

template <class M>
void Connection::to_order_listeners(M& m) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& q : order_listeners_)
    q->push(m, body_bytes_);
}

void Connection::dispatch(Notice& m) {
  std::lock_guard<std::mutex> lock(mu_);
  // A notice whose id matches a request belongs to that request alone: an error fails it, a
  // warning code is dropped and the request goes on. Other notices go to order listeners and to
  // cancel listeners of that id.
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
void Connection::to_route(int32_t id, M& m) {
  std::lock_guard<std::mutex> lock(mu_);
  // Delivered only while the request is registered; a late answer is dropped.
  if (auto it = routes_.find(id); it != routes_.end()) {
    Incoming in(std::move(m));
    it->second.deliver(in, body_bytes_);
  }
}

void Connection::end_requests(const TwsError& why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Order listeners stay open here so they outlive a reset; routes_ and cancel_listeners_ are
    // ended but not erased.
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

void Connection::end_all(const TwsError& why) {
  end_requests(why);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& q : order_listeners_)
      q->end(why);
    closed_ = true;
    reconnecting_ = false;
    // Only the first cause is kept, so wait_ready and send report why the connection really ended;
    // reconnecting_ is cleared so wait_usable stops waiting.
    if (!close_error_)
      close_error_ = why;
  }
  cv_.notify_all();
}

}  // namespace tidedesk::ibkr::tws::detail
