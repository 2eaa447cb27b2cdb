/*
 * Implements a scripted TWS peer on loopback. The constructor binds a port picked by the system
 * and starts an acceptor thread, which gives each accepted socket its own serve thread. A serve
 * thread copies the script once, reads the "API\0" prefix and the version frame through
 * FrameSource, answers the handshake, and then decodes, records and answers requests in a loop,
 * misbehaving where the script says. The script, recorded requests, counters, connection list and
 * stop flag are shared under mu_, while each Conn's write lock keeps pushes from test threads from
 * splitting a frame. stop() ends every connection, then joins the acceptor and all workers.
 */
#include "testing/fake_tws_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/ibkr/tws/codec.h"

namespace tidedesk::testing {

namespace tws = ibkr::tws;

// One accepted socket, shared by its serve thread, any flood thread, and
// push()/close_connections() callers on other threads; those callers reach it through conns_.
struct FakeTwsServer::Conn {
  int id = 0;
  int fd = -1;
  std::mutex write_mu;
  // Set by serve once the handshake settles, and read by send() on whatever thread pushes; it
  // stays 0 until then.
  std::atomic<int> server_version{0};
  // Set only after MANAGED_ACCTS, NEXT_VALID_ID and the connect notices have gone out, so push()
  // cannot put a message ahead of them.
  std::atomic<bool> started{false};
  // Set once by end(); after that write() refuses, and the stopping check in serve ends its read
  // loop.
  std::atomic<bool> closed{false};

  // Sends every byte or returns false. The lock makes each call one unbroken frame even when
  // several threads write, and MSG_NOSIGNAL turns a closed peer into a failed send instead of
  // SIGPIPE.
  bool write(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(write_mu);
    if (closed)
      return false;
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      // send may take only part of the buffer, so the rest is sent on the next pass.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Writes `bytes` (whole frames) over and over until the peer closes its end or `stopping`
  // says so. Never blocked in a write: a peer that stops reading and then goes away may
  // otherwise hold the server for the minutes of TCP's zero-window probes.
  void flood(std::string_view bytes, const std::function<bool()>& stopping) {
    std::size_t at = 0;
    while (!bytes.empty() && !stopping()) {
      pollfd p{fd, POLLOUT | POLLRDHUP, 0};
      if (::poll(&p, 1, 50) < 0 && errno != EINTR)
        return;
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR))
        return;
      if (!(p.revents & POLLOUT))
        continue;
      // MSG_DONTWAIT keeps this call from blocking when poll reported room for fewer bytes than
      // remain.
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      if (n <= 0)
        return;
      // `at` stays below the size because send never takes more than size - at. For example, with
      // a 1000-byte buffer, a 600-byte send moves `at` to 600, and a later 400-byte send wraps it
      // to 0, so the frames repeat back to back.
      at = (at + static_cast<std::size_t>(n)) % bytes.size();
    }
  }
  // Sends whole `batch`es (whole frames) over and over until `until`, the peer's end or
  // `stopping`. Each batch is written under the write lock, so answers go between batches and
  // never into the middle of a frame; the wait for room is taken outside the lock.
  void flood_between_answers(const std::string& batch, std::chrono::steady_clock::time_point until,
                             const std::function<bool()>& stopping) {
    while (std::chrono::steady_clock::now() < until && !stopping()) {
      pollfd p{fd, POLLOUT | POLLRDHUP, 0};
      if (::poll(&p, 1, 50) < 0 && errno != EINTR)
        return;
      // POLLNVAL is checked here as well, because this loop runs on its own thread and may poll
      // after serve has closed the descriptor.
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
        return;
      // write() takes the lock only after poll found room, so an answer from serve can go between
      // batches but never inside one.
      if ((p.revents & POLLOUT) && !write(batch))
        return;
    }
  }
  bool send(const tws::Incoming& m) {
    // The frame is encoded for the version agreed on this connection, which is 0 before the
    // handshake.
    return write(tws::frame_body(tws::encode_incoming(m, server_version.load())));
  }
  // Ends the connection; with `reset` the peer sees a reset instead of an orderly close.
  void end(bool reset) {
    // Holding the write lock means an end never cuts a frame that another thread is in the middle
    // of sending.
    std::lock_guard<std::mutex> lock(write_mu);
    // exchange makes repeated calls harmless: only the first one shuts the socket down.
    if (closed.exchange(true))
      return;
    if (reset) {
      // A zero linger time makes the later close() in serve send a reset and drop any unsent data.
      // SHUT_RD leaves the write side open, so the close is what the peer sees.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::shutdown(fd, SHUT_RD);
    } else {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
};

// Builds a stock position row; any contract field not set here keeps its default.
tws::PositionRow position_row(std::string account, std::string symbol, int32_t con_id,
                              double position, double avg_cost) {
  tws::PositionRow row;
  row.account = std::move(account);
  row.contract.symbol = std::move(symbol);
  row.contract.con_id = con_id;
  row.contract.sec_type = "STK";
  row.position = position;
  row.avg_cost = avg_cost;
  return row;
}

tws::AccountSummaryRow summary_row(std::string account, std::string tag, std::string value,
                                   std::string currency) {
  tws::AccountSummaryRow row;
  row.account = std::move(account);
  row.tag = std::move(tag);
  row.value = std::move(value);
  row.currency = std::move(currency);
  return row;
}

tws::OpenOrder limit_open_order(int32_t id, std::string account, std::string symbol,
                                double quantity, double limit_price) {
  tws::OpenOrder open;
  open.order_id = id;
  open.contract.symbol = std::move(symbol);
  open.contract.sec_type = "STK";
  open.order.order_id = id;
  open.order.account = std::move(account);
  open.order.action = "BUY";
  open.order.total_quantity = quantity;
  open.order.order_type = "LMT";
  open.order.lmt_price = limit_price;
  open.order.tif = "GTC";
  open.order_state.status = "Submitted";
  return open;
}

// Fills every answer with data, so a test can check that each message kind travels through the
// codec.
FakeTwsScript sample_tws_script() {
  FakeTwsScript s;
  s.managed_accounts = "DU111,DU222";
  s.next_valid_id = 41;

  auto stock = [](int32_t con_id, std::string symbol) {
    tws::Contract c;
    c.con_id = con_id;
    c.symbol = std::move(symbol);
    c.sec_type = "STK";
    c.exchange = "NASDAQ";
    c.currency = "USD";
    c.local_symbol = c.symbol;
    c.trading_class = "NMS";
    return c;
  };
  s.positions = {
      {"DU111", stock(265598, "AAPL"), 100, 187.25},
      {"DU111", stock(272093, "MSFT"), -20.5, 402.125},
      {"DU222", stock(76792991, "TSLA"), 3, 250},
  };

  tws::OpenOrder open;
  open.order_id = 7;
  open.contract = stock(265598, "AAPL");
  open.contract.exchange = "SMART";
  open.order.order_id = 7;
  open.order.action = "BUY";
  open.order.total_quantity = 10;
  open.order.order_type = "LMT";
  open.order.lmt_price = 185.5;
  open.order.tif = "GTC";
  open.order.account = "DU111";
  open.order.client_id = 2001;
  open.order.perm_id = 123456789;
  open.order.delta_neutral_order_type = "None";
  open.order_state.status = "Submitted";
  open.order_state.commission_currency = "USD";
  tws::OrderStatus status;
  status.order_id = 7;
  status.status = "Submitted";
  status.filled = 4;
  status.remaining = 6;
  status.avg_fill_price = 185.25;
  status.perm_id = 123456789;
  status.last_fill_price = 185.25;
  status.client_id = 2001;
  // The order is sent before its status, and OPEN_ORDER_END follows both.
  s.open_orders = {open, status};

  // The request id in these rows, and in the P&L updates below, is replaced by serve with the id
  // of the request that asks for them.
  s.account_summary = {
      {0, "DU111", "AccountType", "INDIVIDUAL", ""},
      {0, "DU111", "NetLiquidation", "100000.25", "USD"},
      {0, "DU111", "AvailableFunds", "50000.5", "USD"},
      {0, "DU222", "NetLiquidation", "7", "USD"},
  };
  s.pnl_updates = {{0, 12.5, -3.25, 8.75}, {0, 13.5, -2.25, 9.75}};

  tws::ContractDescription apple;
  apple.contract = stock(265598, "AAPL");
  apple.contract.primary_exchange = "NASDAQ";
  apple.contract.description = "APPLE INC";
  apple.derivative_sec_types = {"OPT", "WAR"};
  tws::ContractDescription aptv;
  aptv.contract = stock(9999, "APTV");
  aptv.contract.primary_exchange = "NYSE";
  s.symbol_samples = {apple, aptv};

  tws::ContractDetails details;
  details.contract = stock(265598, "AAPL");
  details.contract.exchange = "SMART";
  details.contract.primary_exchange = "NASDAQ";
  details.contract.multiplier = "";
  details.market_name = "NMS";
  details.min_tick = 0.01;
  details.long_name = "APPLE INC";
  details.time_zone_id = "US/Eastern";
  details.trading_hours = "20260115:0400-20260115:2000;20260116:CLOSED";
  details.order_types = "LMT,MKT";
  details.valid_exchanges = "SMART,NASDAQ";
  details.price_magnifier = 1;
  details.sec_id_list = {{"ISIN", "US0378331005"}};
  details.stock_type = "COMMON";
  details.min_size = 1;
  details.size_increment = 1;
  details.suggested_size_increment = 100;
  s.contract_details = {details};
  return s;
}

// Kept apart from the header so that it need not include <thread>. workers holds both serve
// threads and flood threads, and stop() joins all of them.
struct FakeTwsServer::State {
  std::thread acceptor;
  std::vector<std::thread> workers;  // Guarded by the server's mu_.
};

FakeTwsServer::FakeTwsServer(FakeTwsScript script)
    : script_(std::move(script)), state_(std::make_unique<State>()) {
  // SOCK_CLOEXEC keeps the listening socket out of child processes that a test may start.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0)
    throw std::runtime_error("fake TWS server: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below reads back the port it chose.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake TWS server: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Starts only after port_ is known, so address() is valid as soon as the constructor returns.
  state_->acceptor = std::thread([this] { accept_loop(); });
}

FakeTwsServer::~FakeTwsServer() { stop(); }

std::string FakeTwsServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

// Affects only connections accepted later, since serve copies the script once at its start.
void FakeTwsServer::set_script(FakeTwsScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(script);
}

std::vector<RecordedTwsRequest> FakeTwsServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return recorded_;
}

int FakeTwsServer::undecodable_requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return undecodable_;
}

int FakeTwsServer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connection_count_;
}

void FakeTwsServer::on_request(std::function<void(const RecordedTwsRequest&)> callback) {
  std::lock_guard<std::mutex> lock(mu_);
  callback_ = std::move(callback);
}

// Counts across all connections under mu_. With cut_answers = 1, only the first answer that asks
// to be cut is cut, and later ones are sent whole.
bool FakeTwsServer::take_cut(const FakeTwsScript& script) {
  std::lock_guard<std::mutex> lock(mu_);
  if (answers_cut_ >= script.cut_answers)
    return false;
  ++answers_cut_;
  return true;
}

bool FakeTwsServer::wait_until_recorded(const std::function<bool()>& done,
                                        std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate runs with mu_ held, which is why wait_for counts through requests_of_locked and
  // not through requests().
  return recorded_cv_.wait_for(lock, timeout, done);
}

void FakeTwsServer::push(const tws::Incoming& message) {
  // The list is copied under mu_ and the sends happen outside it, so a slow peer never holds up
  // recording on other threads.
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns = conns_;
  }
  for (auto& c : conns) {
    if (c->started)
      c->send(message);
  }
}

void FakeTwsServer::push_raw(const std::string& body) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns = conns_;
  }
  for (auto& c : conns) {
    if (c->started)
      c->write(tws::frame_body(body));
  }
}

void FakeTwsServer::close_connections() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : conns_)
    c->end(false);
}

void FakeTwsServer::reset_connections() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : conns_)
    c->end(true);
}

// Safe to call again, including from the destructor: a later call finds stopping_ set and the
// acceptor already joined, and returns.
void FakeTwsServer::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && !state_->acceptor.joinable())
      return;
    stopping_ = true;
    // Ending the sockets makes each serve thread's reads fail, so the joins below can finish.
    for (auto& c : conns_)
      c->end(false);
  }
  // Joined outside mu_ because accept_loop takes mu_ itself; once it has returned, no new serve
  // thread can be added.
  if (state_->acceptor.joinable())
    state_->acceptor.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken after the acceptor has stopped. Serve threads check stopping_ before they add a flood
    // thread, so the list cannot grow after this swap.
    workers.swap(state_->workers);
  }
  for (auto& w : workers)
    w.join();
  // Closed only after the acceptor has returned, so accept_loop never polls a closed descriptor.
  if (listen_fd_ >= 0)
    ::close(listen_fd_);
  listen_fd_ = -1;
}

void FakeTwsServer::accept_loop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_)
        return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The short poll lets the loop see stopping_ within about 50 ms; a timeout, an error or EINTR
    // just loops.
    if (::poll(&p, 1, 50) <= 0)
      continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    // TCP_NODELAY sends each small frame at once, so tests do not wait on batching.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard<std::mutex> lock(mu_);
    // stop() may have begun while accept4 ran; the new socket is then closed rather than served by
    // a thread that nobody would join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Ids start at 1 and follow accept order, which RecordedTwsRequest::connection reports.
    conn->id = ++connection_count_;
    conns_.push_back(conn);
    state_->workers.emplace_back([this, conn] { serve(conn); });
  }
}

namespace {

// Reads whole frames from a connection with short polls, so that stop() is noticed.
class FrameSource {
 public:
  FrameSource(int fd, std::function<bool()> stopping) : fd_(fd), stopping_(std::move(stopping)) {}

  // The next n raw bytes (for the "API\0" prefix); nullopt when the peer is gone.
  std::optional<std::string> raw(std::size_t n) {
    // Bytes read beyond the prefix stay in pending_ and are fed to the frame buffer by the next
    // frame() call.
    while (pending_.size() < n) {
      if (!fill())
        return std::nullopt;
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }
  std::optional<std::string> frame() {
    for (;;) {
      if (!pending_.empty()) {
        frames_.feed(pending_);
        pending_.clear();
      }
      // A failed next() ends the stream. A success with no frame in it means more bytes are
      // needed, so the loop reads again.
      auto next = frames_.next();
      if (!next)
        return std::nullopt;
      if (next.value())
        return std::move(*next.value());
      if (!fill())
        return std::nullopt;
    }
  }

 private:
  bool fill() {
    char buf[8192];
    for (;;) {
      if (stopping_())
        return false;
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 50 ms at a time, so a stop or an ended connection is seen between waits.
      int r = ::poll(&p, 1, 50);
      if (r == 0)
        continue;
      if (r < 0 && errno == EINTR)
        continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 means the peer closed its end, and a negative value is a read error; both end the
      // stream.
      if (n <= 0)
        return false;
      pending_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::function<bool()> stopping_;
  std::string pending_;
  tws::FrameBuffer frames_;
};

// "v100..200" -> (100, 200); also accepts a bare "v176".
bool parse_version_range(std::string_view text, int& low, int& high) {
  // For "v100..200" the text after 'v' is "100..200" and the dots are at index 3, giving low 100
  // and high 200. For "v176" find returns npos, so substr keeps the whole text and both bounds
  // become 176.
  if (text.empty() || text.front() != 'v')
    return false;
  text.remove_prefix(1);
  auto dots = text.find("..");
  auto a = tws::parse_integer(text.substr(0, dots));
  auto b = dots == std::string_view::npos ? a : tws::parse_integer(text.substr(dots + 2));
  if (!a || !b)
    return false;
  low = static_cast<int>(*a);
  high = static_cast<int>(*b);
  return true;
}

}  // namespace

void FakeTwsServer::serve(std::shared_ptr<Conn> conn) {
  // One copy per connection, so set_script() during a test never changes an answer already in
  // progress.
  FakeTwsScript script;
  {
    std::lock_guard<std::mutex> lock(mu_);
    script = script_;
  }
  auto stopping = [this, conn] {
    if (conn->closed)
      return true;
    std::lock_guard<std::mutex> lock(mu_);
    return stopping_;
  };
  FrameSource in(conn->fd, stopping);
  // end() shuts the socket down under the write lock first, so other threads stop writing before
  // the descriptor is closed.
  auto finish = [&] {
    conn->end(false);
    ::close(conn->fd);
  };
  auto reset = [&] {
    conn->end(true);
    ::close(conn->fd);
  };
  // Sends `rows` over and over, one each script.trickle_rows, until the peer or the server
  // goes. The pause is the server's pace, polled in short steps so that stop() is seen.
  auto trickle = [&](const auto& rows, auto send_row) {
    // The index wraps with the modulo, so the rows repeat until send_row fails or a stop is seen;
    // with no rows the loop does not run.
    for (std::size_t i = 0; !rows.empty(); i = (i + 1) % rows.size()) {
      if (!send_row(rows[i]))
        return;
      auto next = std::chrono::steady_clock::now() + *script.trickle_rows;
      while (std::chrono::steady_clock::now() < next) {
        if (stopping())
          return;
        // Sleeps in steps of at most 10 ms, so a long trickle period still notices a stop quickly.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
            next - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
      }
    }
  };

  auto prefix = in.raw(4);
  if (!prefix || *prefix != std::string("API\0", 4))
    return finish();
  auto versions = in.frame();
  int low = 0, high = 0;
  if (!versions || !parse_version_range(*versions, low, high))
    return finish();
  if (script.close_during_handshake)
    return finish();
  if (script.reset_during_handshake)
    return reset();
  // Reads and drops frames until the peer goes or the server stops, and sends nothing in return.
  if (script.never_answer_handshake) {
    while (in.frame()) {
    }
    return finish();
  }
  // The answer is the lower of this server's version and the client's highest. With 176 against
  // v100..200 the answer is 176, and against v100..150 it is 150. Against v180..200 it is still
  // 176, which is below 180, so the connection is closed.
  int version = std::min(script.server_version, high);
  if (version < low)
    return finish();
  conn->server_version = version;
  tws::FieldWriter hello;
  hello.integer(version).text(script.connection_time);
  if (!conn->write(hello.frame()))
    return finish();

  // The callback is copied under mu_ and then called after the lock is dropped, so it may call
  // requests() or other methods that take mu_ without deadlocking.
  auto record = [&](tws::Outgoing request) {
    RecordedTwsRequest r{conn->id, version, std::move(request)};
    std::function<void(const RecordedTwsRequest&)> callback;
    {
      std::lock_guard<std::mutex> lock(mu_);
      recorded_.push_back(r);
      callback = callback_;
    }
    recorded_cv_.notify_all();
    if (callback)
      callback(r);
  };

  // Sends the rows of an answer and its end marker, or trickles them, or resets the connection
  // after `reset_after` of them, as the script says. False once the connection has ended.
  auto answer = [&](const auto& rows, int reset_after, bool without_end, const tws::Incoming& end) {
    if (script.trickle_rows) {
      trickle(rows, [&](const auto& row) { return conn->send(row); });
      finish();
      return false;
    }
    // take_cut is called only when this answer has a cut point, so the shared count is not used up
    // by answers that have none.
    const bool cut = reset_after >= 0 && take_cut(script);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // With reset_after 1 and three rows, row 0 is sent and the connection is reset before row 1.
      // With 0, nothing is sent first. With a count at or past the number of rows, everything goes
      // out whole, but the cut is still counted.
      if (cut && static_cast<int>(i) == reset_after) {
        reset();
        return false;
      }
      conn->send(rows[i]);
    }
    if (!without_end)
      conn->send(end);
    return true;
  };

  bool started = false;
  for (;;) {
    auto body = in.frame();
    if (!body)
      return finish();
    auto decoded = tws::decode_outgoing(*body, version);
    // A body that does not decode is counted but not recorded, and the connection carries on.
    if (!decoded) {
      std::lock_guard<std::mutex> lock(mu_);
      ++undecodable_;
      continue;
    }
    tws::Outgoing request = decoded.value();
    record(request);
    if (!started) {
      // Requests that arrive before START_API are recorded but get no answer.
      if (!std::holds_alternative<tws::StartApi>(request))
        continue;
      started = true;
      conn->send(tws::ManagedAccounts{script.managed_accounts});
      conn->send(tws::NextValidId{script.next_valid_id});
      for (int32_t code : script.connect_notice_codes) {
        // Each notice carries id -1, which marks it as a notice for the connection and not for any
        // request.
        conn->send(tws::Notice{-1, code, fmt::format("notice {}", code), "", 0});
      }
      conn->started = true;
      for (auto& m : script.after_connect)
        conn->send(m);
      for (auto& raw : script.after_connect_raw)
        conn->write(tws::frame_body(raw));
      if (script.flood_body) {
        std::string batch;
        // For a 100-byte frame this stops at 2622 copies (262200 bytes), the first size at or
        // above 256 KiB.
        while (batch.size() < 256 * 1024)
          batch += tws::frame_body(*script.flood_body);
        auto until = std::chrono::steady_clock::now() + script.flood_for;
        std::lock_guard<std::mutex> lock(mu_);
        // Once stop() has begun, its list of threads to join is being taken: start none.
        if (!stopping_) {
          // The thread holds the shared Conn, so the socket state stays alive until the flood
          // ends, and stop() joins the thread with the others.
          state_->workers.emplace_back([conn, batch = std::move(batch), until, stopping] {
            conn->flood_between_answers(batch, until, stopping);
          });
        }
      }
      continue;
    }
    if (script.never_answer_requests)
      continue;

    if (std::holds_alternative<tws::ReqManagedAccts>(request)) {
      bool reset_now = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The count is shared by all connections: with 2, the first two REQ_MANAGED_ACCTS anywhere
        // reset their connection and later ones are answered.
        if (resets_done_ < script.reset_managed_accounts) {
          ++resets_done_;
          reset_now = true;
        }
      }
      if (reset_now)
        return reset();
      conn->send(tws::ManagedAccounts{script.managed_accounts});
    } else if (std::holds_alternative<tws::ReqPositions>(request)) {
      if (script.endless_positions) {
        // Many rows per write, so the flood is limited by the reader, not by system calls.
        std::string batch;
        while (batch.size() < 256 * 1024) {
          for (auto& p : script.positions)
            batch += tws::frame_body(tws::encode_incoming(p, version));
          // With no positions the batch stays empty, so flood returns at once and the connection
          // is finished.
          if (script.positions.empty())
            break;
        }
        conn->flood(batch, stopping);
        return finish();
      }
      if (!answer(script.positions, script.reset_positions_after, script.positions_without_end,
                  tws::PositionEnd{}))
        return;
    } else if (std::holds_alternative<tws::ReqAllOpenOrders>(request)) {
      if (!answer(script.open_orders, script.reset_open_orders_after,
                  script.open_orders_without_end, tws::OpenOrderEnd{}))
        return;
    } else if (auto* summary = std::get_if<tws::ReqAccountSummary>(&request)) {
      if (script.trickle_rows) {
        trickle(script.account_summary, [&](tws::AccountSummaryRow row) {
          row.request_id = summary->request_id;
          return conn->send(row);
        });
        return finish();
      }
      // Each row is copied so that the request id can be set without changing the script.
      for (auto row : script.account_summary) {
        row.request_id = summary->request_id;
        conn->send(row);
      }
      if (!script.account_summary_without_end)
        conn->send(tws::AccountSummaryEnd{summary->request_id});
    } else if (auto* pnl = std::get_if<tws::ReqPnl>(&request)) {
      // No end marker follows the P&L updates.
      for (auto update : script.pnl_updates) {
        update.request_id = pnl->request_id;
        conn->send(update);
      }
    } else if (auto* cancel = std::get_if<tws::CancelOrder>(&request)) {
      if (!script.cancel_status.empty()) {
        // Code 202 carries the cancelled order's id, and the status that follows uses the same id.
        conn->send(tws::Notice{cancel->order_id, 202, "Order Canceled - reason:", "", 0});
        tws::OrderStatus status;
        status.order_id = cancel->order_id;
        status.status = script.cancel_status;
        conn->send(status);
      }
    } else if (auto* symbols = std::get_if<tws::ReqMatchingSymbols>(&request)) {
      if (script.symbol_search_error) {
        auto n = *script.symbol_search_error;
        // The error's id is set to this request's id, so the client can match it to its search.
        n.id = symbols->request_id;
        conn->send(n);
      } else {
        conn->send(tws::SymbolSamples{symbols->request_id, script.symbol_samples});
      }
    } else if (auto* details = std::get_if<tws::ReqContractData>(&request)) {
      if (script.contract_details_error) {
        auto n = *script.contract_details_error;
        n.id = details->request_id;
        conn->send(n);
      } else {
        for (auto& d : script.contract_details) {
          conn->send(tws::ContractData{details->request_id, d});
        }
        conn->send(tws::ContractDataEnd{details->request_id});
      }
    }
  }
}

}  // namespace tidedesk::testing
