#include "testing/ws_test_server.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tidedesk::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using beast::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Limit for each blocking step: TLS handshake, request read, upgrade, write, ping and refusal
// write.
constexpr std::chrono::seconds kSetupLimit{10};
// Longest single run of an io_context, so the stop flag and deadlines are checked at least this
// often.
constexpr std::chrono::milliseconds kSlice{20};
// How long close waits for the close handshake and any pending read to finish.
constexpr std::chrono::seconds kCloseWait{2};

// A self-signed certificate and its key, made fresh for one server.
struct Certificate {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::string pem;
};

// Builds an X.509 v3 certificate (version field 2) with a P-256 key and serial 1. It is valid from
// an hour ago until a day ahead, its subject CN also serves as the issuer, and it is signed with
// SHA-256.
Certificate make_certificate(const std::vector<std::string>& names) {
  Certificate c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  if (!c.key || !c.cert)
    std::abort();
  X509* x = c.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tidedesk test server"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  std::string alt;
  for (const auto& n : names)
    alt += (alt.empty() ? "" : ",") + n;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is its own issuer here, so extensions that refer to the issuer use x itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  if (!alt.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt.c_str());
    if (ext == nullptr)
      std::abort();
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, c.key.get(), EVP_sha256()) == 0)
    std::abort();
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // BIO_get_mem_data returns a pointer into the BIO, so the text is copied before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  c.pem.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return c;
}

// Drives `ioc` until `done()`, the deadline, or the stop flag; true when done.
template <class Done>
bool run_until(net::io_context& ioc, const std::atomic<bool>& stop, Clock::time_point deadline,
               Done&& done) {
  // Each turn runs at most one handler for at most kSlice. On stop or deadline it still returns
  // done(), so a completion that landed in the last slice counts. restart is needed because the
  // context stops once it runs out of work, and a stopped context runs nothing.
  while (!done()) {
    if (stop.load() || Clock::now() >= deadline)
      return done();
    if (ioc.stopped())
      ioc.restart();
    ioc.run_one_until(std::min(deadline, Clock::now() + kSlice));
  }
  return true;
}

// Copies the target and every header in the order received, repeated names included.
WsHandshakeRecord record_of(const http::request<http::string_body>& req) {
  WsHandshakeRecord r;
  r.target = std::string(req.target());
  for (const auto& field : req) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return r;
}

// Blocking WsPeer over one accepted stream, used only on its connection's thread. Each call that
// waits keeps handler captures that refer to its own locals, and it runs the context until that
// handler sets done or the wait gives up.
template <class NextLayer>
class Peer final : public WsPeer {
 public:
  Peer(net::io_context& ioc, websocket::stream<NextLayer>& ws, const std::atomic<bool>& stop,
       WsHandshakeRecord record, int index)
      : ioc_(ioc), ws_(ws), stop_(stop), record_(std::move(record)), index_(index) {
    // Beast calls this only while a read is in progress, which is why wait_pong starts one.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong)
        ++pongs_;
    });
  }
  // Clears the callback, because its capture of this must not outlive the peer.
  ~Peer() override { ws_.control_callback(); }

  bool send_text(std::string_view text) override { return write(text, true); }
  bool send_binary(std::string_view data) override { return write(data, false); }

  bool send_ping(std::string_view payload) override {
    bool done = false;
    error_code result;
    ws_.async_ping(websocket::ping_data(payload.data(), payload.size()), [&](error_code ec) {
      result = ec;
      done = true;
    });
    return run_until(ioc_, stop_, Clock::now() + kSetupLimit, [&] { return done; }) && !result;
  }

  // Writes the bytes directly to the layer below the WebSocket, without any framing.
  bool send_raw(std::string_view bytes) override {
    if (dead_)
      return false;
    bool done = false;
    error_code result;
    net::async_write(ws_.next_layer(), net::buffer(bytes.data(), bytes.size()),
                     [&](error_code ec, std::size_t) {
                       result = ec;
                       done = true;
                     });
    return run_until(ioc_, stop_, Clock::now() + kSetupLimit, [&] { return done; }) && !result;
  }

  // The pong count at entry is the baseline. A connection that closes or fails ends the wait
  // early, with false.
  bool wait_pong(std::chrono::milliseconds timeout) override {
    int before = pongs_;
    start_read();
    auto deadline = Clock::now() + timeout;
    return run_until(ioc_, stop_, deadline, [&] { return pongs_ > before || dead_; }) &&
           pongs_ > before;
  }

  // Events already queued are returned first; otherwise a read is started and the context runs
  // until an event arrives. On time-out an empty event is returned and the read stays pending, so
  // its event is queued for a later call.
  WsClientEvent next_event(std::chrono::milliseconds timeout) override {
    if (events_.empty()) {
      start_read();
      run_until(ioc_, stop_, Clock::now() + timeout, [&] { return !events_.empty(); });
    }
    if (events_.empty())
      return {};
    WsClientEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

  // Sends a normal close, then waits up to kCloseWait for the close to complete and any pending
  // read to finish. After that the peer counts as dead whatever the outcome.
  void close() override {
    if (dead_)
      return;
    bool done = false;
    ws_.async_close(websocket::close_code::normal, [&](error_code) { done = true; });
    run_until(ioc_, stop_, Clock::now() + kCloseWait, [&] { return done && (!reading_ || dead_); });
    dead_ = true;
  }

  // Ends the TCP connection without a close frame. Errors are ignored, and the peer counts as dead
  // from then on.
  void drop() override {
    error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
    dead_ = true;
  }

  // Sleeps without running the io_context, so nothing is read or answered in the meantime. Returns
  // false once stop is raised.
  bool pause(std::chrono::milliseconds duration) override {
    auto deadline = Clock::now() + duration;
    while (Clock::now() < deadline) {
      if (stop_.load())
        return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, deadline - Clock::now()));
    }
    return !stop_.load();
  }

  const WsHandshakeRecord& handshake() const override { return record_; }
  int index() const override { return index_; }

 private:
  // text() sets the opcode for this and later messages, so every write sets it again.
  bool write(std::string_view data, bool text) {
    if (dead_)
      return false;
    bool done = false;
    error_code result;
    ws_.text(text);
    ws_.async_write(net::buffer(data.data(), data.size()), [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    return run_until(ioc_, stop_, Clock::now() + kSetupLimit, [&] { return done; }) && !result;
  }

  // At most one read is outstanding at a time. The handler clears reading_ first so that a later
  // call can start the next read.
  void start_read() {
    if (reading_ || dead_)
      return;
    reading_ = true;
    ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
      reading_ = false;
      WsClientEvent e;
      // error::closed means the client's close frame arrived. A close frame without a status code
      // reads as close_code::none.
      if (ec == websocket::error::closed) {
        e.kind = WsClientEvent::Kind::Close;
        e.payload = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        e.close_had_code = ws_.reason().code != websocket::close_code::none;
        dead_ = true;
      } else if (ec) {
        e.kind = WsClientEvent::Kind::Error;
        e.payload = ec.message();
        dead_ = true;
      } else {
        e.kind = ws_.got_text() ? WsClientEvent::Kind::Text : WsClientEvent::Kind::Binary;
        e.payload = beast::buffers_to_string(buffer_.data());
        // Emptying the buffer keeps the next message from being appended to this one.
        buffer_.consume(buffer_.size());
      }
      events_.push_back(std::move(e));
    });
  }

  net::io_context& ioc_;
  websocket::stream<NextLayer>& ws_;
  const std::atomic<bool>& stop_;
  WsHandshakeRecord record_;
  int index_;
  beast::flat_buffer buffer_;
  std::deque<WsClientEvent> events_;
  int pongs_ = 0;
  bool reading_ = false;
  // Once set, sends return false and no new read starts.
  bool dead_ = false;
};

// Accepts the upgrade of an already read request and runs the script.
template <class NextLayer>
void accept_and_run(net::io_context& ioc, websocket::stream<NextLayer>& ws,
                    const http::request<http::string_body>& req, WsHandshakeRecord record,
                    int index, const std::atomic<bool>& stop, const WsScript& script) {
  bool done = false;
  error_code result;
  ws.async_accept(req, [&](error_code ec) {
    result = ec;
    done = true;
  });
  if (!run_until(ioc, stop, Clock::now() + kSetupLimit, [&] { return done; }) || result)
    return;
  // The peer lives only while the script runs. Afterwards drop ends the connection without a close
  // frame, unless the script already closed it.
  Peer<NextLayer> peer(ioc, ws, stop, std::move(record), index);
  if (script)
    script(peer);
  peer.drop();
}

}  // namespace

// State shared by the accept thread, the connection threads and the test thread. The fields after
// mu are guarded by it; the earlier ones are set in the constructor before the accept thread
// starts, except the atomic stop.
struct WsTestServer::Impl {
  WsTestServerOptions options;
  std::optional<Certificate> certificate;
  std::unique_ptr<ssl::context> tls_context;
  net::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread accept_thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<WsHandshakeRecord> handshakes;  // Guarded by mu.
  std::vector<std::thread> connections;       // Guarded by mu.
  int scripts_done = 0;                       // Guarded by mu.
  int next_index = 0;                         // Guarded by mu.

  // Runs in kSlice steps, so a raised stop is seen within about 20 ms.
  void accept_loop() {
    while (!stop.load()) {
      if (accept_ioc.stopped())
        accept_ioc.restart();
      accept_ioc.run_one_for(kSlice);
    }
  }

  // Each completion queues the next accept, so accepting continues until an error occurs or stop
  // is raised.
  void start_accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec || stop.load())
        return;
      // The descriptor is released from accept_ioc's socket so that the connection thread can
      // adopt it into its own io_context. Indexes count accepted connections from 0.
      int fd = socket.release(ec);
      if (!ec) {
        std::lock_guard<std::mutex> lock(mu);
        int index = next_index++;
        connections.emplace_back([this, fd, index] { serve(fd, index); });
      }
      start_accept();
    });
  }

  // scripts_done grows for every connection that ends, including failed handshakes, failed reads
  // and refusals. It therefore counts finished connections, not successful scripts.
  void serve(int fd, int index) {
    net::io_context ioc;
    tcp::socket socket(ioc, tcp::v4(), fd);
    if (tls_context) {
      websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), *tls_context);
      bool done = false;
      error_code result;
      ws.next_layer().async_handshake(ssl::stream_base::server, [&](error_code ec) {
        result = ec;
        done = true;
      });
      if (run_until(ioc, stop, Clock::now() + kSetupLimit, [&] { return done; }) && !result) {
        serve_upgrade(ioc, ws, index);
      }
    } else {
      websocket::stream<tcp::socket> ws(std::move(socket));
      serve_upgrade(ioc, ws, index);
    }
    std::lock_guard<std::mutex> lock(mu);
    ++scripts_done;
    changed.notify_all();
  }

  // The handshake is recorded before the refusal decision, so refused upgrades also appear in
  // handshakes().
  template <class NextLayer>
  void serve_upgrade(net::io_context& ioc, websocket::stream<NextLayer>& ws, int index) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    bool done = false;
    error_code result;
    http::async_read(ws.next_layer(), buffer, req, [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (!run_until(ioc, stop, Clock::now() + kSetupLimit, [&] { return done; }) || result)
      return;
    WsHandshakeRecord record = record_of(req);
    {
      std::lock_guard<std::mutex> lock(mu);
      handshakes.push_back(record);
    }
    std::optional<WsRefusal> refusal;
    if (options.refuse)
      refusal = options.refuse(record, index);
    if (refusal) {
      // In Beast's numbering, 11 means HTTP/1.1. prepare_payload sets Content-Length from the
      // body.
      http::response<http::string_body> res{static_cast<http::status>(refusal->status), 11};
      for (const auto& [name, value] : refusal->headers)
        res.insert(name, value);
      res.body() = refusal->body;
      res.prepare_payload();
      done = false;
      http::async_write(ws.next_layer(), res, [&](error_code, std::size_t) { done = true; });
      run_until(ioc, stop, Clock::now() + kSetupLimit, [&] { return done; });
      error_code ec;
      // Shutting down both directions ends the exchange after the refusal. The socket itself
      // closes when ws is destroyed on return.
      beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    accept_and_run(ioc, ws, req, std::move(record), index, stop, options.script);
  }
};

// TLS material is created before listening. The acceptor binds port 0 on loopback, and the port
// the kernel picks is read back into m.port. The first accept is queued before the accept thread
// starts, and the thread captures m, which lives as long as impl_.
WsTestServer::WsTestServer(WsTestServerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  if (m.options.tls) {
    m.certificate = make_certificate(m.options.tls_names);
    m.tls_context = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX_use_certificate(m.tls_context->native_handle(), m.certificate->cert.get());
    SSL_CTX_use_PrivateKey(m.tls_context->native_handle(), m.certificate->key.get());
  }
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  m.acceptor.open(endpoint.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(endpoint);
  m.acceptor.listen();
  m.port = m.acceptor.local_endpoint().port();
  m.start_accept();
  m.accept_thread = std::thread([&m] { m.accept_loop(); });
}

namespace {

WsTestServerOptions plain_options(WsScript script) {
  WsTestServerOptions options;
  options.script = std::move(script);
  return options;
}

}  // namespace

WsTestServer::WsTestServer(WsScript script) : WsTestServer(plain_options(std::move(script))) {}

// Raising stop ends the accept loop and makes every run_until on the connection threads return
// within about kSlice. The accept thread is joined first, so no connection is added after the
// swap. The swap happens under mu but the joins do not, because finishing threads lock mu
// themselves.
WsTestServer::~WsTestServer() {
  Impl& m = *impl_;
  m.stop.store(true);
  m.accept_thread.join();
  error_code ec;
  m.acceptor.close(ec);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    threads.swap(m.connections);
  }
  for (auto& t : threads)
    t.join();
}

std::uint16_t WsTestServer::port() const { return impl_->port; }

std::string WsTestServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->options.tls ? "wss" : "ws", impl_->port, path);
}

std::vector<WsHandshakeRecord> WsTestServer::handshakes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->handshakes;
}

std::string WsTestServer::certificate_pem() const {
  return impl_->certificate ? impl_->certificate->pem : std::string();
}

// Counts finished connections of any outcome. Returns false when timeout passes first.
bool WsTestServer::wait_scripts_done(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->scripts_done >= count; });
}

// Serves a connection whose HTTP request head was read elsewhere. It parses the head from the
// string, adopts the descriptor and runs the script on the calling thread until the script ends.
// There is no TLS and no refusal hook on this path.
void serve_ws_upgrade(int socket_fd, std::string_view request_head, int index,
                      const std::atomic<bool>& stop, const WsScript& script) {
  net::io_context ioc;
  error_code ec;
  tcp::socket socket(ioc, tcp::v4(), socket_fd);
  http::request_parser<http::string_body> parser;
  // Eager parsing consumes any body bytes in the same put.
  parser.eager(true);
  std::string head(request_head);
  // A head without its blank line gets one more CRLF. For example, one ending in "Upgrade:
  // websocket\r\n" becomes complete.
  if (head.find("\r\n\r\n") == std::string::npos)
    head += "\r\n";
  parser.put(net::buffer(head), ec);
  // On a parse failure it returns at once, and the socket that owns the descriptor closes it.
  if (ec || !parser.is_header_done())
    return;
  auto req = parser.release();
  websocket::stream<tcp::socket> ws(std::move(socket));
  accept_and_run(ioc, ws, req, record_of(req), index, stop, script);
}

}  // namespace tidedesk::testing
