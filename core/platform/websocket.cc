#include "core/platform/websocket.h"

#include <algorithm>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/base/ascii.h"
#include "core/base/value_forms.h"
#include "core/json/json_fast.h"
#include "core/platform/trust_store.h"

namespace tidedesk::platform {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using beast::error_code;

namespace {

constexpr int kMaxRedirects = 3;
constexpr std::chrono::seconds kCloseWait{1};
// Beast keeps each header name and value within 16-bit offsets that count two bytes of their
// own, and throws for a longer one.
constexpr std::size_t kMaxHeaderBytes = 65533;

bool is_url_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f)
    return false;
  return std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
}

CoreError url_error(std::string_view url, std::string_view what) {
  return websocket_error(fmt::format("invalid URL {:?}: {}", url, what));
}

IoErrorKind io_kind_of(const error_code& ec) {
  namespace errc = boost::system::errc;
  if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
    return IoErrorKind::UnexpectedEof;
  }
  if (ec == errc::connection_reset)
    return IoErrorKind::ConnectionReset;
  if (ec == errc::connection_aborted)
    return IoErrorKind::ConnectionAborted;
  if (ec == errc::broken_pipe)
    return IoErrorKind::BrokenPipe;
  if (ec == errc::not_connected)
    return IoErrorKind::NotConnected;
  return IoErrorKind::Other;
}

using PlainStream = websocket::stream<tcp::socket>;
using TlsStream = websocket::stream<ssl::stream<tcp::socket>>;

// Rewrites the handshake request that Beast built so that it carries the caller's headers in the
// caller's order, keeping Beast's own key (it checks the server's accept value against it).
struct HandshakeDecorator {
  const std::vector<std::pair<std::string, std::string>>* headers;
  std::string host;   // the URL's authority, for a Host the list lacks
  bool replace_host;  // after a redirect the list's own Host names the old server

  void operator()(websocket::request_type& req) const {
    std::string key(req[http::field::sec_websocket_key]);
    req.clear();
    auto has = [&](std::string_view name) {
      return std::any_of(headers->begin(), headers->end(),
                         [&](const auto& h) { return equals_ignoring_ascii_case(h.first, name); });
    };
    for (const auto& [name, value] : *headers) {
      if (equals_ignoring_ascii_case(name, "Host") && replace_host) {
        req.insert(name, host);
      } else if (equals_ignoring_ascii_case(name, "Sec-WebSocket-Key")) {
        req.insert(name, key);
      } else {
        req.insert(name, value);
      }
    }
    if (!has("Host"))
      req.insert("Host", host);
    if (!has("Connection"))
      req.insert("Connection", "Upgrade");
    if (!has("Upgrade"))
      req.insert("Upgrade", "websocket");
    if (!has("Sec-WebSocket-Version"))
      req.insert("Sec-WebSocket-Version", "13");
    if (!has("Sec-WebSocket-Key"))
      req.insert("Sec-WebSocket-Key", key);
  }
};

// A redirect within the URL's origin, or from ws:// up to wss:// on the same host.
bool redirect_stays_home(const WsUrl& from, const WsUrl& to) {
  if (!equals_ignoring_ascii_case(from.host, to.host))
    return false;
  if (from.tls == to.tls)
    return from.port == to.port;
  return to.tls;
}

// Why the handshake's headers cannot be sent as they are, before anything is sent.
std::optional<CoreError> unsendable_header(const WsRequest& request) {
  for (const auto& [name, value] : request.headers) {
    const std::size_t longest = std::max(name.size(), value.size());
    if (longest > kMaxHeaderBytes) {
      return websocket_error(fmt::format(
          "handshake request cannot be built: header {} too long ({} bytes, at most {})",
          name.substr(0, 64), longest, kMaxHeaderBytes));
    }
  }
  return std::nullopt;
}

// A library exception other than std::bad_alloc becomes the connection's error value.
template <class Fn>
auto caught_as_error(std::string_view what, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return websocket_error(fmt::format("{}: {}", what, e.what()));
  }
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// SNI and the name the certificate must carry: the host name, or the IP address.
void expect_host(SSL* ssl_handle, const std::string& host) {
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_handle, host.c_str());
    SSL_set1_host(ssl_handle, host.c_str());
  }
}

// What one server said to the upgrade: done (the stream is open), or declined.
enum class Upgrade { Done, Declined };

// The time limit of the opening handshake with one server.
struct HandshakeClock {
  std::chrono::steady_clock::time_point deadline;
  std::string authority;
  std::chrono::milliseconds limit;

  CoreError timed_out() const {
    return websocket_error(fmt::format("opening handshake with {} timed out after {}", authority,
                                       duration_form(limit)));
  }
};

// Where a declined upgrade sends the client next, or why it goes nowhere.
Result<std::string> redirect_target(const WsUrl& from, const websocket::response_type& response,
                                    int redirects) {
  int status = response.result_int();
  auto location = response.find(http::field::location);
  if (status < 300 || status > 399 || location == response.end()) {
    return websocket_error(
        fmt::format("HTTP error: {} {}", status, std::string(response.reason())));
  }
  if (redirects == kMaxRedirects)
    return websocket_error(fmt::format("too many redirects (more than {})", kMaxRedirects));
  std::string next(location->value());
  if (!next.empty() && next.front() == '/')
    next = fmt::format("{}://{}{}", from.tls ? "wss" : "ws", from.authority, next);
  auto target = parse_ws_url(next, /*allow_http=*/true);
  if (!target.ok())
    return target.error();
  // The handshake carries the session's cookie: it stays with the server it belongs to.
  if (!redirect_stays_home(from, target.value()))
    return websocket_error(fmt::format("redirect to another origin refused: {}", next));
  return next;
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url, bool allow_http) {
  if (!std::all_of(url.begin(), url.end(), is_url_char)) {
    return url_error(url, "character not allowed in a URL");
  }
  auto sep = url.find("://");
  if (sep == std::string_view::npos)
    return url_error(url, "missing scheme");
  std::string_view scheme = url.substr(0, sep);
  WsUrl out;
  if (equals_ignoring_ascii_case(scheme, "wss") ||
      (allow_http && equals_ignoring_ascii_case(scheme, "https"))) {
    out.tls = true;
  } else if (!equals_ignoring_ascii_case(scheme, "ws") &&
             !(allow_http && equals_ignoring_ascii_case(scheme, "http"))) {
    return url_error(url, fmt::format("unsupported scheme {:?}", scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos)
    tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) {
    return url_error(url, "user information is not supported");
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos)
      return url_error(url, "unclosed IPv6 address");
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return url_error(url, "bad authority");
      port = after.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty())
    return url_error(url, "empty host");
  if (authority.back() == ':' ||
      (!port.empty() && (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
                           return c >= '0' && c <= '9';
                         })))) {
    return url_error(url, "invalid port");
  }
  if (!port.empty() &&
      (std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535)) {
    return url_error(url, "invalid port");
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  out.authority = std::string(authority);
  if (tail.empty()) {
    out.target = "/";
  } else if (tail.front() == '?') {
    out.target = "/" + std::string(tail);
  } else {
    out.target = std::string(tail);
  }
  return out;
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

bool is_read_timeout(const CoreError& error) {
  const auto* io = error.get_if<CoreError::Io>();
  return io != nullptr &&
         (io->kind == IoErrorKind::TimedOut || io->kind == IoErrorKind::WouldBlock);
}

struct WebSocketConnection::Impl {
  // Declared first so that it goes last: pending operations refer to the stream and buffer.
  net::io_context ioc;
  std::optional<ssl::context> tls_context;  // made for wss:// only: it is costly to set up
  std::variant<std::monostate, std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  beast::flat_buffer buffer;
  std::optional<std::chrono::milliseconds> read_timeout;
  bool read_pending = false;
  bool read_done = false;
  error_code read_ec;
  std::optional<CoreError> failed;  // sticky after a final read error
  bool closed = false;

  template <class Fn>
  auto with_stream(Fn&& fn) {
    if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&stream))
      return fn(**p);
    return fn(*std::get<std::unique_ptr<TlsStream>>(stream));
  }

  // Runs the io_context until `done()` or the deadline; false when the deadline came first.
  template <class Done>
  bool run_until(Done&& done, std::optional<std::chrono::steady_clock::time_point> deadline) {
    while (!done()) {
      if (ioc.stopped())
        ioc.restart();
      std::size_t ran = deadline ? ioc.run_one_until(*deadline) : ioc.run_one();
      if (ran == 0) {
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
          return done();
        if (ioc.stopped() && !done())
          return false;  // no work left: nothing can finish it
      }
    }
    return true;
  }

  // Resolves, connects, runs TLS for wss:// and asks for the upgrade, all within the request's
  // handshake time-out. Declined: the server's answer is in `response`.
  Result<Upgrade> open(const WsUrl& url, const WsRequest& request, bool redirected,
                       websocket::response_type& response);

  // The step of the opening handshake that is running, and its outcome.
  bool step_done = false;
  error_code step_ec;

  // The completion handler of a handshake step.
  auto on_step() {
    return [this](error_code ec, auto&&...) {
      step_ec = ec;
      step_done = true;
    };
  }

  // Runs the started step to its end; false when the deadline came first.
  bool await_step(const HandshakeClock& clock) {
    bool finished = run_until([this] { return step_done; }, clock.deadline);
    step_done = false;
    return finished;
  }

  template <class Stream>
  Result<Upgrade> upgrade(Stream& ws, const WsUrl& url, const WsRequest& request, bool redirected,
                          websocket::response_type& response, const HandshakeClock& clock) {
    ws.set_option(websocket::stream_base::decorator(
        HandshakeDecorator{&request.headers, url.authority, redirected}));
    ws.async_handshake(response, url.authority, url.target, on_step());
    if (!await_step(clock))
      return clock.timed_out();
    if (step_ec == websocket::error::upgrade_declined)
      return Upgrade::Declined;
    if (step_ec)
      return websocket_error(fmt::format("handshake failed: {}", step_ec.message()));
    return Upgrade::Done;
  }

  // Starts or goes on with the read of the next message, within the read time-out.
  Result<WsFrame> read();
  // Sends the close frame and waits briefly for the answer.
  void close();

  Result<WsFrame> finish_read() {
    read_pending = false;
    read_done = false;
    if (read_ec == websocket::error::closed) {
      std::string reason = with_stream(
          [](auto& s) { return std::string(s.reason().reason.data(), s.reason().reason.size()); });
      failed = websocket_error("the connection is closed");
      return WsFrame{WsFrame::Kind::Close, std::move(reason)};
    }
    if (read_ec) {
      // Protocol faults are the client's own; everything else comes from the socket or TLS.
      bool protocol = read_ec.category() == make_error_code(websocket::error::closed).category();
      failed = protocol ? websocket_error(read_ec.message())
                        : io_error(read_ec.message(), io_kind_of(read_ec));
      return *failed;
    }
    bool text = with_stream([](auto& s) { return s.got_text(); });
    // Room after the data lets the push decoder's parser read it in place.
    const auto data = buffer.data();
    std::string payload;
    payload.reserve(data.size() + kFastReadSlack);
    payload.append(static_cast<const char*>(data.data()), data.size());
    WsFrame frame{text ? WsFrame::Kind::Text : WsFrame::Kind::Binary, std::move(payload)};
    buffer.consume(buffer.size());
    return frame;
  }
};

Result<Upgrade> WebSocketConnection::Impl::open(const WsUrl& url, const WsRequest& request,
                                                bool redirected,
                                                websocket::response_type& response) {
  error_code ec;
  tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve(url.host, url.port, ec);
  if (ec)
    return websocket_error(fmt::format("failed to resolve {}: {}", url.host, ec.message()));

  // Connecting, TLS and the upgrade together get one time limit per server.
  const HandshakeClock clock{std::chrono::steady_clock::now() + request.handshake_timeout,
                             url.authority, request.handshake_timeout};
  tcp::socket socket(ioc);
  net::async_connect(socket, endpoints, on_step());
  if (!await_step(clock))
    return clock.timed_out();
  if (step_ec) {
    return websocket_error(
        fmt::format("failed to connect to {}: {}", url.authority, step_ec.message()));
  }
  socket.set_option(tcp::no_delay(true), ec);

  if (!url.tls) {
    auto& ws = *stream.emplace<std::unique_ptr<PlainStream>>(
        std::make_unique<PlainStream>(std::move(socket)));
    return upgrade(ws, url, request, redirected, response, clock);
  }
  auto& ctx = tls_context.emplace(ssl::context::tls_client);
  load_trust_store(ctx.native_handle());
  ctx.set_verify_mode(ssl::verify_peer);
  auto& ws = *stream.emplace<std::unique_ptr<TlsStream>>(
      std::make_unique<TlsStream>(std::move(socket), ctx));
  expect_host(ws.next_layer().native_handle(), url.host);
  ws.next_layer().async_handshake(ssl::stream_base::client, on_step());
  if (!await_step(clock))
    return clock.timed_out();
  if (step_ec)
    return websocket_error(fmt::format("TLS handshake failed: {}", step_ec.message()));
  return upgrade(ws, url, request, redirected, response, clock);
}

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConnection::~WebSocketConnection() = default;

Result<std::unique_ptr<WebSocketConnection>> WebSocketConnection::connect(
    const WsRequest& request) {
  if (auto fault = unsendable_header(request))
    return *fault;
  return caught_as_error("opening handshake failed",
                         [&request] { return connect_following_redirects(request); });
}

Result<std::unique_ptr<WebSocketConnection>> WebSocketConnection::connect_following_redirects(
    const WsRequest& request) {
  std::string url_text = request.url;
  for (int redirects = 0;; ++redirects) {
    auto url = parse_ws_url(url_text, redirects > 0);
    if (!url.ok())
      return url.error();
    auto impl = std::make_unique<Impl>();
    websocket::response_type response;  // filled also when the server declines the upgrade
    auto upgrade = impl->open(url.value(), request, redirects > 0, response);
    if (!upgrade.ok())
      return upgrade.error();
    if (upgrade.value() == Upgrade::Done)
      return std::unique_ptr<WebSocketConnection>(new WebSocketConnection(std::move(impl)));
    auto next = redirect_target(url.value(), response, redirects);
    if (!next.ok())
      return next.error();
    url_text = std::move(next).value();
  }
}

void WebSocketConnection::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  impl_->read_timeout = timeout;
}

Result<WsFrame> WebSocketConnection::read() {
  Impl& m = *impl_;
  if (m.failed)
    return *m.failed;
  auto frame = caught_as_error("read failed", [&m] { return m.read(); });
  if (!frame.ok() && !m.failed && !is_read_timeout(frame.error()))
    m.failed = frame.error();  // an exception leaves the stream in no known state
  return frame;
}

Result<WsFrame> WebSocketConnection::Impl::read() {
  Impl& m = *this;
  if (!m.read_pending) {
    m.read_pending = true;
    m.read_done = false;
    m.with_stream([&m](auto& ws) {
      ws.async_read(m.buffer, [&m](error_code ec, std::size_t) {
        m.read_ec = ec;
        m.read_done = true;
      });
    });
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (m.read_timeout)
    deadline = std::chrono::steady_clock::now() + *m.read_timeout;
  if (!m.run_until([&m] { return m.read_done; }, deadline)) {
    if (!m.read_done && (!deadline || std::chrono::steady_clock::now() < *deadline)) {
      m.failed = websocket_error("the read could not finish");
      return *m.failed;
    }
    return io_error("timed out", IoErrorKind::TimedOut);
  }
  return m.finish_read();
}

void WebSocketConnection::close() {
  Impl& m = *impl_;
  if (m.closed)
    return;
  m.closed = true;
  try {
    m.close();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // The outcome of a close is not reported.
  }
  m.failed = websocket_error("the connection is closed");
}

void WebSocketConnection::Impl::close() {
  bool close_done = false;
  with_stream([&](auto& ws) {
    if (!ws.is_open()) {
      close_done = true;
      return;
    }
    ws.async_close(websocket::close_reason{}, [&close_done](error_code) { close_done = true; });
  });
  // A pending read finishes together with the close; wait for both, briefly.
  auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  run_until([&] { return close_done && (!read_pending || read_done); }, deadline);
}

}  // namespace tidedesk::platform
