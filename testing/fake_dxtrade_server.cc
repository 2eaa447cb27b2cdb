/*
 * Serves scripted HTTP/1.1 answers on a loopback port, one thread per accepted connection.
 * accept_loop registers each socket's native handle and starts serve, which reads the raw request
 * head, records its header lines, shortens overlong lines so Beast can parse the request, records
 * the request and then dispatches it: to the WebSocket upgrade handler, to a path's hand-written
 * writer, or to the answer pick chooses from the path's script. All shared state sits under one
 * mutex, and its condition variable wakes both request waiters and delayed answers. The destructor
 * sets the stop flags, shuts every socket down to unblock reads and accept, then joins the accept
 * thread before the connection threads.
 */
#include "testing/fake_dxtrade_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/base/ascii.h"
#include "testing/testing_support.h"

namespace tidedesk::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Names are compared without regard to case, so render_answer adds no second copy of a header the
// script already set.
bool has_header(const FakeHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equals_ignoring_ascii_case(h.first, name); });
}

std::string render_answer(const FakeAnswer& answer) {
  std::string body = answer.gzip ? gzip_text(answer.body) : answer.body;
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(answer.status)));
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                    std::string(reason.data(), reason.size()) + "\r\n";
  for (const auto& [name, value] : answer.headers)
    out += name + ": " + value + "\r\n";
  if (answer.gzip && !has_header(answer.headers, "Content-Encoding")) {
    out += "Content-Encoding: gzip\r\n";
  }
  if (!has_header(answer.headers, "Content-Length")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

// The header lines of a raw request head (request line skipped), in order, values trimmed.
FakeHeaders header_lines(std::string_view head) {
  FakeHeaders out;
  bool request_line = true;
  while (!head.empty()) {
    auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    // With no CRLF left, the rest is taken as the last line and the loop ends after it.
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    if (line.empty()) {
      if (!request_line)
        break;
      continue;  // empty lines before the request line
    }
    if (request_line) {
      request_line = false;
      continue;
    }
    // Lines without a colon are dropped, not recorded.
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    // The name is kept as sent, neither trimmed nor lowercased; repeated names become separate
    // entries, which header_values relies on.
    out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return out;
}

// Reads until the buffer holds a whole request head and returns a copy of it; the bytes stay in
// the buffer for the parser.
std::string read_head(tcp::socket& socket, beast::flat_buffer& buffer,
                      boost::system::error_code& ec) {
  constexpr std::size_t kHeadLimit = 1024 * 1024;
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    // The copy includes the terminating blank line, so its size is exactly what the head takes at
    // the start of the buffer; replace_head depends on that.
    auto end = data.find("\r\n\r\n");
    if (end != std::string_view::npos)
      return std::string(data.substr(0, end + 4));
    // Checked only while no terminator has been found; each read adds up to 64 KiB, so the buffer
    // can pass the limit by that much before the head is rejected and serve stops.
    if (buffer.size() > kHeadLimit) {
      ec = http::error::header_limit;
      return {};
    }
    // Bytes read past the head (a body or a pipelined request) stay in the buffer for the parser
    // and later requests.
    std::size_t n = socket.read_some(buffer.prepare(64 * 1024), ec);
    if (ec)
      return {};
    buffer.commit(n);
  }
}

// The head with every header line that Beast's parser cannot hold (a value of 64 KiB or more)
// cut to its name and "(long)": the lines are recorded from the raw head all the same.
std::string within_parser_limits(std::string_view head) {
  // The length counts the line's CRLF; an overlong line without a colon, such as a request line
  // with a huge target, is kept unchanged.
  constexpr std::size_t kLongestLine = 60000;
  std::string out;
  while (!head.empty()) {
    auto end = head.find("\r\n");
    // Each line keeps its CRLF, so the head is rebuilt byte for byte when nothing is cut; a final
    // fragment without CRLF is kept as well.
    std::string_view line = head.substr(0, end == std::string_view::npos ? head.size() : end + 2);
    head.remove_prefix(line.size());
    auto colon = line.find(':');
    // E.g. a 70000-byte Cookie line becomes "Cookie: (long)\r\n", the head shrinks, and serve
    // rewrites the buffer.
    if (line.size() > kLongestLine && colon != std::string_view::npos) {
      out.append(line.substr(0, colon)).append(": (long)\r\n");
    } else {
      out.append(line);
    }
  }
  return out;
}

// Replaces the head at the start of the buffer by `head`, keeping the bytes after it.
void replace_head(beast::flat_buffer& buffer, std::size_t old_size, const std::string& head) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  // The tail is copied out before consume and prepare, which may reuse or move the buffer's
  // storage. `old_size` must be the length of the head at the start of the buffer.
  std::string rest(data.substr(old_size));
  buffer.consume(buffer.size());
  auto out = buffer.prepare(head.size() + rest.size());
  std::memcpy(out.data(), head.data(), head.size());
  std::memcpy(static_cast<char*>(out.data()) + head.size(), rest.data(), rest.size());
  buffer.commit(head.size() + rest.size());
}

// Per path: queued one-off answers go first, then the standing answer, then the handler; serve
// checks the writer before any of them.
struct Script {
  std::deque<FakeAnswer> once;
  std::optional<FakeAnswer> standing;
  FakeDxTradeServer::Handler handler;
  std::function<void(FakeConnection&)> writer;
};

// Hands a connection thread's socket to a writer; pause uses the server's wait, so stopping cuts
// it short.
class SocketConnection final : public FakeConnection {
 public:
  using Wait = std::function<bool(std::chrono::milliseconds)>;
  SocketConnection(tcp::socket& socket, Wait wait) : socket_(socket), wait_(std::move(wait)) {}

  bool send(std::string_view bytes) override {
    boost::system::error_code ec;
    // Blocks until every byte is written or an error occurs; the destructor's shutdown of the
    // socket makes a stuck write fail.
    net::write(socket_, net::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  bool pause(std::chrono::milliseconds duration) override { return wait_(duration); }

 private:
  tcp::socket& socket_;
  Wait wait_;
};

}  // namespace

struct FakeDxTradeServer::Impl {
  // Called for a WebSocket upgrade request on the connection's own thread, with the socket, the
  // bytes already read past the request and the request itself; it owns the connection until it
  // returns, and the connection is closed then. Wrap the socket by reference
  // (websocket::stream<tcp::socket&>) rather than moving it: the server closes it, after taking it
  // off the list that the destructor shuts down. Empty: upgrades are answered like any request.
  using UpgradeHandler = std::function<void(tcp::socket&, beast::flat_buffer&,
                                            const http::request<http::string_body>&)>;

  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;                  // Guarded by mu.
  std::map<std::string, Script> scripts;  // Guarded by mu.
  std::vector<RecordedRequest> recorded;  // Guarded by mu.
  int connection_count = 0;               // Guarded by mu.
  std::vector<std::thread> threads;       // Guarded by mu.
  // Handles are kept so the destructor can shut sockets down from its own thread without touching
  // socket objects owned by connection threads.
  std::map<int, int> open_sockets;        // Guarded by mu. Connection id -> native handle.
  UpgradeHandler upgrade_handler;         // Set before requests arrive.
  // Atomic because WebSocket scripts read it without the mutex; the destructor sets it first.
  std::atomic<bool> stream_stop{false};   // Cuts the waits of WebSocket scripts short.
  // Gives each stream connection its index, starting at 0.
  std::atomic<int> stream_count{0};

  void accept_loop();
  void serve(tcp::socket socket, int id);
  FakeAnswer pick(const RecordedRequest& request);
  std::function<void(FakeConnection&)> writer_for(const std::string& path);
  // Waits for `delay`, or less when the server stops. False when it stopped.
  bool wait_delay(std::chrono::milliseconds delay);
};

void FakeDxTradeServer::Impl::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    // Accept blocks without the lock; the destructor's shutdown of the acceptor makes it return
    // with an error.
    tcp::socket socket = acceptor.accept(ec);
    std::lock_guard<std::mutex> guard(mu);
    // Checking stopping under the same lock that registers the socket means the destructor either
    // sees the handle in open_sockets or the loop has already returned.
    if (stopping)
      return;
    if (ec)
      continue;
    // Connection ids start at 1.
    int id = ++connection_count;
    open_sockets[id] = socket.native_handle();
    // The thread is kept for the destructor to join; the socket moves into it.
    threads.emplace_back([this, id, s = std::move(socket)]() mutable { serve(std::move(s), id); });
  }
}

void FakeDxTradeServer::Impl::serve(tcp::socket socket, int id) {
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser per request on a keep-alive connection; the buffer carries unread bytes from
    // one request to the next.
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1024 * 1024);
    boost::system::error_code ec;
    // Beast's field container groups repeated names, so the header lines are recorded from the
    // raw bytes before the parser reads them.
    std::string head = read_head(socket, buffer, ec);
    if (ec)
      break;
    // Cutting only ever shortens the head, so a size change means a line was cut and the buffer
    // must be rewritten.
    if (std::string parsable = within_parser_limits(head); parsable.size() != head.size())
      replace_head(buffer, head.size(), parsable);
    // The parser takes the head already in the buffer and reads only the rest of the body from the
    // socket.
    http::read(socket, buffer, parser, ec);
    if (ec)
      break;
    const auto& req = parser.get();

    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    rec.path = rec.target.substr(0, rec.target.find('?'));
    // Headers come from the raw head rather than the parser, so duplicates, original names and
    // overlong values are recorded in full.
    rec.headers = header_lines(head);
    rec.body = req.body();
    rec.connection = id;
    {
      std::lock_guard<std::mutex> guard(mu);
      // The request is recorded before any answer goes out; the notify wakes wait_for_requests.
      recorded.push_back(rec);
    }
    cv.notify_all();

    // Without an installed handler, upgrade requests fall through to the path's script.
    if (upgrade_handler && beast::websocket::is_upgrade(req)) {
      upgrade_handler(socket, buffer, req);
      break;
    }

    if (auto writer = writer_for(rec.path)) {
      SocketConnection connection(socket, [this](auto d) { return wait_delay(d); });
      writer(connection);
      break;
    }
    FakeAnswer answer = pick(rec);
    // A delayed answer is dropped, and the connection closed, when the server stops during the
    // wait.
    if (answer.delay.count() > 0 && !wait_delay(answer.delay))
      break;
    // Raw bytes end the connection whatever keep-alive says; an empty text closes without sending
    // anything.
    if (answer.raw) {
      net::write(socket, net::buffer(*answer.raw), ec);
      break;
    }
    net::write(socket, net::buffer(render_answer(answer)), ec);
    if (ec || !req.keep_alive())
      break;
  }
  // The handle is erased under the lock before the socket is closed, so the destructor never shuts
  // down a descriptor that is already closed and possibly reused.
  std::lock_guard<std::mutex> guard(mu);
  open_sockets.erase(id);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

FakeAnswer FakeDxTradeServer::Impl::pick(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> guard(mu);
    auto it = scripts.find(request.path);
    // A path with no script at all gets 404 with an empty body.
    if (it == scripts.end())
      return FakeAnswer::text(404, "");
    Script& script = it->second;
    if (!script.once.empty()) {
      FakeAnswer a = std::move(script.once.front());
      script.once.pop_front();
      return a;
    }
    if (script.standing)
      return *script.standing;
    // The handler is copied under the lock and called after it is released.
    handler = script.handler;
  }
  // The handler runs without the lock, so it may look at the recorded requests.
  if (handler)
    return handler(request);
  // Also reached when the once queue is drained and neither a standing answer nor a handler is
  // set.
  return FakeAnswer::text(404, "");
}

std::function<void(FakeConnection&)> FakeDxTradeServer::Impl::writer_for(const std::string& path) {
  std::lock_guard<std::mutex> guard(mu);
  auto it = scripts.find(path);
  return it == scripts.end() ? nullptr : it->second.writer;
}

bool FakeDxTradeServer::Impl::wait_delay(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mu);
  // True only when the whole delay passed without a stop; if stopping is already set it returns
  // false at once. The predicate makes request notifications on the shared cv harmless.
  return !cv.wait_for(lock, delay, [&] { return stopping; });
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (equals_ignoring_ascii_case(n, name))
      values.push_back(v);
  }
  return values;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto values = header_values(name);
  if (values.empty())
    return std::nullopt;
  // When the header is repeated, the first value in arrival order.
  return values.front();
}

std::function<void(FakeConnection&)> chunked_without_end(std::string head, std::string chunk,
                                                         std::size_t limit,
                                                         std::shared_ptr<FakeSendCount> count) {
  return [head = std::move(head), chunk = std::move(chunk), limit, count](FakeConnection& c) {
    std::size_t sent = 0;
    // `head` must not end in CRLF: the Transfer-Encoding line and the blank line are appended
    // here.
    bool going = c.send(head + "\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Framed once, e.g. a 10-byte chunk "0123456789" gives "a\r\n0123456789\r\n"; the terminating
    // zero chunk is never sent.
    const std::string framed = fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
    // `sent` counts payload bytes, not framing, and the limit is checked before each chunk, e.g.
    // limit 25 with 10-byte chunks sends three chunks, 30 bytes.
    while (going && sent < limit) {
      going = c.send(framed);
      sent += chunk.size();
      if (count)
        count->sent(sent);
    }
    // Reached both when the limit is hit and when a send fails.
    if (count)
      count->finish();
  };
}

void FakeSendCount::sent(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Stores the latest running total; it is not added up here.
  bytes_ = bytes;
}

void FakeSendCount::finish() {
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
  changed_.notify_all();
}

bool FakeSendCount::wait_done(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns true at once if finish was already called.
  return changed_.wait_for(lock, timeout, [&] { return done_; });
}

std::size_t FakeSendCount::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

FakeAnswer FakeAnswer::text(int status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

FakeAnswer FakeAnswer::json(std::string body) {
  FakeAnswer a;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

FakeAnswer FakeAnswer::redirect(std::string location, int status) {
  FakeAnswer a;
  a.status = status;
  a.headers = {{"Location", std::move(location)}};
  return a;
}

FakeDxTradeServer::FakeDxTradeServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free port, which local_endpoint reports after bind.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The thread holds a raw Impl pointer; Impl outlives it because the destructor joins it.
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeDxTradeServer::~FakeDxTradeServer() {
  // Stop order: stream scripts are told first; stopping and the shutdowns happen under the lock so
  // no connection is registered unseen; the notify wakes delayed answers; the accept thread is
  // joined before the thread list is taken, so no thread is added after the swap.
  impl_->stream_stop.store(true);
  {
    std::lock_guard<std::mutex> guard(impl_->mu);
    impl_->stopping = true;
    // Shutting the sockets down wakes the blocked accept and every blocked read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (const auto& [id, fd] : impl_->open_sockets)
      ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(impl_->mu);
    // The threads are joined outside the lock because each serving thread takes the mutex as it
    // finishes.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads)
    t.join();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::uint16_t FakeDxTradeServer::port() const { return impl_->port; }

std::string FakeDxTradeServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeDxTradeServer::answer(const std::string& path, FakeAnswer answer) {
  std::lock_guard<std::mutex> guard(impl_->mu);
  // Only the standing answer is replaced; queued one-off answers still go first, and a standing
  // answer is chosen ahead of a handler.
  impl_->scripts[path].standing = std::move(answer);
}

void FakeDxTradeServer::answer_once(const std::string& path, FakeAnswer answer) {
  std::lock_guard<std::mutex> guard(impl_->mu);
  impl_->scripts[path].once.push_back(std::move(answer));
}

void FakeDxTradeServer::handle(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> guard(impl_->mu);
  auto& script = impl_->scripts[path];
  // The standing answer is cleared so pick reaches the handler; queued one-off answers still go
  // first.
  script.standing.reset();
  script.handler = std::move(handler);
}

void FakeDxTradeServer::take_over(const std::string& path,
                                  std::function<void(FakeConnection&)> writer) {
  std::lock_guard<std::mutex> guard(impl_->mu);
  // The writer is checked in serve before any other part of the script, so it wins for the path.
  impl_->scripts[path].writer = std::move(writer);
}

std::vector<RecordedRequest> FakeDxTradeServer::requests() const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeDxTradeServer::requests_to(std::string_view path) const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    if (r.path == path)
      out.push_back(r);
  }
  return out;
}

bool FakeDxTradeServer::wait_for_requests(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // The count is checked first, so this returns true at once if enough requests are already
  // recorded.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

void FakeDxTradeServer::stream(WsScript script) {
  // Set without the mutex, so it must be installed before any connection could read it.
  impl_->upgrade_handler = [impl = impl_.get(), script = std::move(script)](
                               tcp::socket& socket, beast::flat_buffer&,
                               const http::request<http::string_body>& req) {
    std::ostringstream head;
    // The head is rebuilt from the parsed request, not the raw bytes; bytes read past the request
    // in the buffer are not passed to the script.
    head << req.base();
    // The script works on its own descriptor of the socket; this connection's thread closes
    // the original as usual when the script is done.
    int fd = ::dup(socket.native_handle());
    // When dup fails the script is skipped and serve closes the connection.
    if (fd < 0)
      return;
    serve_ws_upgrade(fd, head.str(), impl->stream_count++, impl->stream_stop, script);
  };
}

int FakeDxTradeServer::connections() const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  // Counts every accepted connection, stream connections included.
  return impl_->connection_count;
}

}  // namespace tidedesk::testing
