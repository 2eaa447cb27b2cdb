#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidedesk::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The opening handshake request as the server received it.
struct WsHandshakeRecord {
  std::string target;  // path and query, unchanged
  HeaderList headers;  // names as sent, in the order sent
};

// An answer to an upgrade request instead of accepting it (a refusal or a redirect).
struct WsRefusal {
  int status = 403;
  HeaderList headers;  // for example {"Location", url}
  std::string body;
};

// What the client sent, as the server read it.
struct WsClientEvent {
  enum class Kind { Text, Binary, Close, Error, TimedOut };
  Kind kind = Kind::TimedOut;
  std::string payload;          // the data, or the close reason
  bool close_had_code = false;  // a Close carried a status code
};

// The server side of one accepted connection. A script drives it on the connection's own thread.
// Every call is bounded: it ends at its time limit or when the server is being stopped.
class WsPeer {
 public:
  virtual ~WsPeer() = default;

  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(std::string_view data) = 0;
  virtual bool send_ping(std::string_view payload) = 0;
  // Misbehaviour: writes the bytes as they are, past the WebSocket framing (a masked frame, a
  // close frame with a bad payload).
  virtual bool send_raw(std::string_view bytes) = 0;
  // Waits for a pong from the client (messages read meanwhile are kept for next_event).
  virtual bool wait_pong(std::chrono::milliseconds timeout) = 0;
  // The next message or close from the client.
  virtual WsClientEvent next_event(std::chrono::milliseconds timeout) = 0;
  // Sends a close frame (normal closure) and waits briefly for the client's answer.
  virtual void close() = 0;
  // Ends the TCP connection without a close frame.
  virtual void drop() = 0;
  // Sleeps; returns false early when the server is being stopped.
  virtual bool pause(std::chrono::milliseconds duration) = 0;

  virtual const WsHandshakeRecord& handshake() const = 0;
  // The number of this connection at its server, from 0.
  virtual int index() const = 0;
};

using WsScript = std::function<void(WsPeer&)>;

struct WsTestServerOptions {
  // Serve wss with a freshly made self-signed certificate for `tls_names` (subjectAltName
  // entries such as "DNS:localhost" or "IP:127.0.0.1").
  bool tls = false;
  std::vector<std::string> tls_names = {"DNS:localhost"};
  // Asked for each upgrade request; an answer refuses it.
  std::function<std::optional<WsRefusal>(const WsHandshakeRecord&, int index)> refuse;
  // Run for each accepted connection; when it returns, the connection is dropped.
  WsScript script;
};

// A scripted WebSocket server on 127.0.0.1 with a port picked by the system. Each connection runs
// on a thread of its own; the destructor stops them all and waits for them.
class WsTestServer {
 public:
  explicit WsTestServer(WsTestServerOptions options);
  // A plain server that runs `script` for every connection.
  explicit WsTestServer(WsScript script);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}{path}" (wss with TLS).
  std::string url(std::string_view path = "/") const;
  // Every upgrade request so far, refused ones included.
  std::vector<WsHandshakeRecord> handshakes() const;
  // The certificate in PEM form (TLS only).
  std::string certificate_pem() const;
  // Waits until `count` connection scripts have returned.
  bool wait_scripts_done(int count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves one WebSocket connection over an already accepted plain TCP socket whose upgrade request
// head (request line and headers, up to the blank line) was read already: accepts the upgrade and
// runs the script. Takes over the socket and closes it. `stop` cuts every wait short once set.
void serve_ws_upgrade(int socket_fd, std::string_view request_head, int index,
                      const std::atomic<bool>& stop, const WsScript& script);

}  // namespace tidedesk::testing
