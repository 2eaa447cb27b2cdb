#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/ws_test_server.h"

namespace tidedesk::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the fake server received it.
struct RecordedRequest {
  std::string method;   // "GET", "POST", ...
  std::string target;   // path and query, as sent
  std::string path;     // target up to the first '?'
  FakeHeaders headers;  // in arrival order, duplicates kept, names as sent
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

  // Every value of the named header (names compared without regard to case), in arrival order.
  std::vector<std::string> header_values(std::string_view name) const;
  // The one value of the header, or nothing when it is absent.
  std::optional<std::string> header(std::string_view name) const;
};

// A scripted answer. By default: 200, no headers of its own, empty body.
struct FakeAnswer {
  int status = 200;
  // Sent as given, in order (several Set-Cookie lines are fine). Content-Length is added unless
  // given here; Content-Encoding: gzip is added when `gzip` is set.
  FakeHeaders headers;
  std::string body;
  bool gzip = false;                   // compress `body` with gzip before sending
  std::chrono::milliseconds delay{0};  // wait before answering
  // Misbehaviour: when set, these bytes go out instead of an answer and the connection closes
  // (an empty text closes at once without a word).
  std::optional<std::string> raw;

  static FakeAnswer text(int status, std::string body);
  static FakeAnswer json(std::string body);
  static FakeAnswer redirect(std::string location, int status = 302);
};

// The client's connection, for an answer written by hand (FakeDxTradeServer::take_over).
class FakeConnection {
 public:
  virtual ~FakeConnection() = default;
  // Sends the bytes; false once the client is gone or the server is stopping.
  virtual bool send(std::string_view bytes) = 0;
  // Waits; false when the server is stopping.
  virtual bool pause(std::chrono::milliseconds duration) = 0;
};

// What a hand-written answer sent before it stopped.
class FakeSendCount {
 public:
  // Called by the writer as it sends, and once when it stops.
  void sent(std::size_t bytes);
  void finish();

  // Waits until the writer has stopped; false when it has not within `timeout`.
  bool wait_done(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::size_t bytes() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::size_t bytes_ = 0;  // Guarded by mu_.
  bool done_ = false;      // Guarded by mu_.
};

// A writer for FakeDxTradeServer::take_over: `head` (status line and headers, without the blank
// line), then `chunk` as HTTP chunks over and over until the client stops reading or `limit`
// bytes went out. Counts into `count` when given.
std::function<void(FakeConnection&)> chunked_without_end(
    std::string head, std::string chunk, std::size_t limit,
    std::shared_ptr<FakeSendCount> count = nullptr);

// A fake DXtrade web-trading server for tests: plain HTTP/1.1 on 127.0.0.1 with a free port,
// started by the constructor and stopped by the destructor. Each connection is served on a thread
// of its own, with keep-alive. Answers are scripted per path (the target up to '?'); a path
// without a script is answered 404 with an empty body. Every request is recorded before it is
// answered.
//
// WebSocket upgrade requests (the push stream at "/client/connector") are handed to the upgrade
// handler of the server's source file, which owns the connection from then on. Until a test
// installs a WebSocket script there, upgrade requests are answered like any other request.
class FakeDxTradeServer {
 public:
  using Handler = std::function<FakeAnswer(const RecordedRequest&)>;

  FakeDxTradeServer();
  ~FakeDxTradeServer();
  FakeDxTradeServer(const FakeDxTradeServer&) = delete;
  FakeDxTradeServer& operator=(const FakeDxTradeServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}"
  std::string base_url() const;

  // Every request to `path` gets this answer (replacing an earlier script for it).
  void answer(const std::string& path, FakeAnswer answer);
  // The next requests to `path` get these answers in order, ahead of the standing answer.
  void answer_once(const std::string& path, FakeAnswer answer);
  // Every request to `path` is answered by the handler (called on a connection thread).
  void handle(const std::string& path, Handler handler);
  // Misbehaviour: every request to `path` is answered by `writer`, which sends what it likes
  // (a body without end, a trickle, nothing at all) on the connection's thread; the connection
  // closes when it returns.
  void take_over(const std::string& path, std::function<void(FakeConnection&)> writer);

  // Copies of the recorded requests, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // Waits until at least `count` requests were recorded or the time-out ran out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Number of connections accepted so far.
  int connections() const;

  // From now on every WebSocket upgrade request is accepted and runs `script` on the
  // connection's own thread (see testing/ws_test_server.h); the connection is closed when the
  // script returns. Install it before the client connects.
  void stream(WsScript script);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tidedesk::testing
