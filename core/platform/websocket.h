#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace tidedesk::platform {

// The parts of a ws:// or wss:// URL that a connection needs.
struct WsUrl {
  bool tls = false;       // wss
  std::string host;       // without brackets for an IPv6 literal
  std::string port;       // the given port, or 80 / 443
  std::string authority;  // host[:port] as written in the URL
  std::string target;     // path and query, at least "/"; the fragment is dropped

  bool operator==(const WsUrl&) const = default;
};

// Parses an absolute ws:// or wss:// URL (the scheme in any case). Characters a URL cannot hold
// (controls, blanks, non-ASCII, "<>\^`{|}), an empty host, a bad port or another scheme fail with
// CoreError::WebSocket naming the fault. With `allow_http`, http:// and https:// are read as ws://
// and wss:// (a redirect's Location may use them).
Result<WsUrl> parse_ws_url(std::string_view url, bool allow_http = false);

// True when the text can be sent as a header value: no control character but tab, no DEL.
bool is_valid_header_value(std::string_view value);

// The limit of one opening handshake: the HTTP client's connect time-out.
inline constexpr std::chrono::seconds kWsHandshakeTimeout{30};

// One opening handshake to make.
struct WsRequest {
  std::string url;
  // The handshake's headers, sent in exactly this order and with no others, except that the
  // value given for Sec-WebSocket-Key is replaced by the client's own fresh key, and any of Host,
  // Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key that the list lacks is appended.
  // A Host the list lacks is the URL's authority. On a redirect the same list is sent again, with
  // Host set to the new URL's authority.
  std::vector<std::pair<std::string, std::string>> headers;
  // The longest that connecting, TLS and the opening handshake may take, for each server that
  // is asked (a redirect starts the clock again).
  std::chrono::milliseconds handshake_timeout = kWsHandshakeTimeout;
};

// What a successful read gave. Pings are answered and pongs dropped inside the client, so they
// never show up here.
struct WsFrame {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  // The message's data; for Close the close reason text, if any. A read leaves kFastReadSlack
  // bytes of capacity after the data (core/json/json_fast.h).
  std::string payload;

  bool operator==(const WsFrame&) const = default;
};

// True for the error a read returns when its time-out ran out (CoreError::Io of kind TimedOut).
// The connection stays usable after it.
bool is_read_timeout(const CoreError& error);

// An open RFC 6455 client connection over TCP or TLS.
//
// TLS trusts the program's one trust store (core/platform/trust_store.h: the system's, or
// SSL_CERT_FILE / SSL_CERT_DIR), sends the host name as SNI and checks it against the server's
// certificate. Nagle's algorithm is off. Redirect answers (3xx with a Location) to the
// opening handshake are followed, at most three times, and only within the URL's origin (scheme,
// host and port) or from ws:// up to wss:// on the same host; a redirect anywhere else fails with
// "redirect to another origin refused: {location}".
//
// One thread at a time may use a connection; it may be handed from one thread to another between
// calls. Pings from the server are answered only while a read is running. Destroying the
// connection drops the socket without a close frame.
class WebSocketConnection {
 public:
  // Resolves the host, connects, runs TLS when the URL is wss:// and the opening handshake,
  // within the request's handshake_timeout ("opening handshake with {host:port} timed out after
  // 30 s"). Every failure is CoreError::WebSocket with the client's error text; the caller should
  // have checked the URL and the header values first. A header name or value over 65,533 bytes
  // fails before anything is sent ("handshake request cannot be built: header {name} too long
  // ({n} bytes, at most 65533)"); no library exception but std::bad_alloc leaves the client.
  static Result<std::unique_ptr<WebSocketConnection>> connect(const WsRequest& request);

  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // The longest a read waits; nullopt (the start value) waits without limit.
  void set_read_timeout(std::optional<std::chrono::milliseconds> timeout);

  // Reads the next data message or the peer's close. A read that runs out of time fails with the
  // time-out error (is_read_timeout) and leaves the underlying read pending, so the next call
  // picks up the message it was receiving. Any other failure (reset, end of stream, protocol or
  // TLS error) is final: later reads fail the same way.
  Result<WsFrame> read();

  // Sends a close frame without status code or reason and waits briefly for the peer's answer.
  // The outcome is not reported; the connection can only be destroyed afterwards.
  void close();

 private:
  struct Impl;
  explicit WebSocketConnection(std::unique_ptr<Impl> impl);
  static Result<std::unique_ptr<WebSocketConnection>> connect_following_redirects(
      const WsRequest& request);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tidedesk::platform
