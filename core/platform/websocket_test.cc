#include "core/platform/websocket.h"

#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/fake_dxtrade_server.h"
#include "testing/testing_support.h"
#include "testing/ws_test_server.h"

namespace tidedesk::platform {
namespace {

using std::chrono::milliseconds;
using testing::WsClientEvent;
using testing::WsPeer;
using testing::WsRefusal;
using testing::WsTestServer;
using testing::WsTestServerOptions;

// The upper bound for read time-outs and polling loops: long enough for a slow machine, finite so
// that a frame that never comes fails the test.
constexpr milliseconds kWait{5000};
using Header = std::pair<std::string, std::string>;

// On failure it records a non-fatal failure with the client's text and returns nullptr, so each
// caller follows it with ASSERT_NE(conn, nullptr) to stop the test there.
std::unique_ptr<WebSocketConnection> MustConnect(const WsRequest& request) {
  auto conn = WebSocketConnection::connect(request);
  EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().message());
  return conn.ok() ? std::move(conn).value() : nullptr;
}

// Returns the literal "connected" on success, so an EXPECT_EQ against an expected error text fails
// and shows that the connect went through; on failure it also checks the error kind that connect
// promises.
std::string ConnectError(const WsRequest& request) {
  auto conn = WebSocketConnection::connect(request);
  if (conn.ok())
    return "connected";
  EXPECT_TRUE(conn.error().is<CoreError::WebSocket>());
  return conn.error().message();
}

TEST(WsUrlTest, ParsesSchemesHostsPortsAndTargets) {
  struct Case {
    const char* name;
    const char* url;
    WsUrl want;
  };
  const Case cases[] = {
      {"plain", "ws://example.com/a?b=c", {false, "example.com", "80", "example.com", "/a?b=c"}},
      {"tls", "wss://example.com", {true, "example.com", "443", "example.com", "/"}},
      {"upper-case scheme", "WSS://h:8443/x", {true, "h", "8443", "h:8443", "/x"}},
      {"query without path", "ws://h?q=1", {false, "h", "80", "h", "/?q=1"}},
      {"fragment dropped", "ws://h/p#frag", {false, "h", "80", "h", "/p"}},
      {"escapes kept",
       "ws://h/c?x=text%2Fplain%3B+a",
       {false, "h", "80", "h", "/c?x=text%2Fplain%3B+a"}},
      {"ipv6", "ws://[::1]:9000/p", {false, "::1", "9000", "[::1]:9000", "/p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_ws_url(c.url);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), c.want);
  }
}

// Only a fragment of each message is checked, since the full text also names the URL or the
// offending part.
TEST(WsUrlTest, RefusesWhatIsNotAWebSocketUrl) {
  struct Case {
    const char* name;
    const char* url;
    const char* fault;
  };
  const Case cases[] = {
      {"no scheme", "example.com/client", "missing scheme"},
      {"http without allowance", "http://example.com", "unsupported scheme"},
      {"other scheme", "ftp://example.com", "unsupported scheme"},
      {"empty host", "ws:///path", "empty host"},
      {"blank", "ws://exa mple.com", "character not allowed"},
      {"control character", "ws://h/\r\nX: y", "character not allowed"},
      {"port not a number", "ws://h:8x/", "invalid port"},
      {"port too large", "ws://h:70000/", "invalid port"},
      {"empty port", "ws://h:/", "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_ws_url(c.url);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find(c.fault), std::string::npos) << got.error().message();
  }
  auto http = parse_ws_url("https://h/x", /*allow_http=*/true);
  ASSERT_TRUE(http.ok());
  EXPECT_TRUE(http->tls);
}

// Tab and the non-ASCII bytes "\xc3\xa9" are accepted; CR/LF, NUL and DEL are refused.
TEST(WsUrlTest, HeaderValuesRefuseControlCharacters) {
  EXPECT_TRUE(is_valid_header_value(""));
  EXPECT_TRUE(is_valid_header_value("a=1; b=\"x y\"\t\xc3\xa9"));
  EXPECT_FALSE(is_valid_header_value("a\r\nInjected: 1"));
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_header_value("del\x7f"));
}

// The list already holds every header the client would otherwise add, so nothing is appended:
// exactly seven go out in the given order, Host keeps its given value rather than the URL's
// authority, and only the key is swapped. A 24-character key ending in "==" is the base64 form of
// 16 bytes, as RFC 6455 keys are.
TEST(WebSocketConnectionTest, SendsTheHandshakeHeadersInTheGivenOrder) {
  WsTestServer server([](WsPeer& peer) { peer.pause(milliseconds(200)); });
  WsRequest request{server.url("/client/connector?a=1%2F2"),
                    {{"Host", "example.test:1"},
                     {"Cookie", ""},
                     {"Origin", "http://origin.example"},
                     {"Connection", "Upgrade"},
                     {"Upgrade", "websocket"},
                     {"Sec-WebSocket-Version", "13"},
                     {"Sec-WebSocket-Key", "replaced"}}};
  auto conn = MustConnect(request);
  ASSERT_NE(conn, nullptr);
  auto handshakes = server.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, "/client/connector?a=1%2F2");
  const auto& h = handshakes[0].headers;
  ASSERT_EQ(h.size(), 7u);
  const char* names[] = {"Host",
                         "Cookie",
                         "Origin",
                         "Connection",
                         "Upgrade",
                         "Sec-WebSocket-Version",
                         "Sec-WebSocket-Key"};
  for (std::size_t i = 0; i < h.size(); ++i)
    EXPECT_EQ(h[i].first, names[i]);
  EXPECT_EQ(h[0].second, "example.test:1");
  EXPECT_EQ(h[1].second, "");
  EXPECT_EQ(h[2].second, "http://origin.example");
  EXPECT_EQ(h[3].second, "Upgrade");
  EXPECT_EQ(h[5].second, "13");
  const std::string& key = h[6].second;
  ASSERT_EQ(key.size(), 24u);
  EXPECT_EQ(key.substr(22), "==");
}

// Only X-First is given, so the five upgrade headers are appended after it in the fixed order
// Host, Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key.
TEST(WebSocketConnectionTest, AddsTheHeadersTheUpgradeNeedsWhenMissing) {
  WsTestServer server([](WsPeer& peer) { peer.pause(milliseconds(100)); });
  auto conn = MustConnect({server.url(), {Header{"X-First", "1"}}});
  ASSERT_NE(conn, nullptr);
  std::vector<std::string> names;
  auto handshakes = server.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  for (const auto& [name, value] : handshakes[0].headers)
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-First", "Host", "Connection", "Upgrade",
                                             "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
}

// An empty text message arrives as a Text frame with an empty payload, distinct from the Close
// frame, whose payload is empty because the close had no reason. The read after the close must
// fail with a final error, not a time-out.
TEST(WebSocketConnectionTest, ReadsTextBinaryAndTheClose) {
  WsTestServer server([](WsPeer& peer) {
    peer.send_text("hello");
    peer.send_binary(std::string("\x00\x01", 2));
    peer.send_text("");
    peer.close();
  });
  auto conn = MustConnect({server.url(), {}});
  ASSERT_NE(conn, nullptr);
  conn->set_read_timeout(kWait);
  const WsFrame want[] = {{WsFrame::Kind::Text, "hello"},
                          {WsFrame::Kind::Binary, std::string("\x00\x01", 2)},
                          {WsFrame::Kind::Text, ""},
                          {WsFrame::Kind::Close, ""}};
  for (const auto& w : want) {
    auto got = conn->read();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), w);
  }
  auto after = conn->read();
  ASSERT_FALSE(after.ok());
  EXPECT_FALSE(is_read_timeout(after.error()));
}

// The server waits 300 ms and then sends a 200,000-byte message, so reads with a 20 ms time-out
// run out both before and possibly during its arrival. At least one time-out must occur and both
// messages must still arrive intact, which shows that a timed-out read keeps what it had received.
TEST(WebSocketConnectionTest, ATimedOutReadLeavesTheConnectionUsable) {
  WsTestServer server([](WsPeer& peer) {
    peer.pause(milliseconds(300));
    peer.send_text(std::string(200000, 'x'));
    peer.send_text("second");
    peer.pause(milliseconds(500));
  });
  auto conn = MustConnect({server.url(), {}});
  ASSERT_NE(conn, nullptr);
  conn->set_read_timeout(milliseconds(20));
  int timeouts = 0;
  std::vector<std::string> got;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    auto r = conn->read();
    if (!r.ok()) {
      ASSERT_TRUE(is_read_timeout(r.error())) << r.error().message();
      // The exact text of the time-out error, which is_read_timeout also recognises.
      EXPECT_EQ(r.error().message(), "IO error: timed out");
      ++timeouts;
      continue;
    }
    got.push_back(r->payload);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::string(200000, 'x'));
  EXPECT_EQ(got[1], "second");
  EXPECT_GT(timeouts, 0);
}

// The server sends its text only after it sees a pong or after kWait, and pings are answered only
// while a read runs, so the loop keeps reading with 50 ms time-outs and ignores them; "pong seen"
// proves the reply was sent.
TEST(WebSocketConnectionTest, AnswersPingsWhileReading) {
  WsTestServer server([](WsPeer& peer) {
    peer.send_ping("p1");
    peer.send_text(peer.wait_pong(kWait) ? "pong seen" : "no pong");
    peer.pause(milliseconds(500));
  });
  auto conn = MustConnect({server.url(), {}});
  ASSERT_NE(conn, nullptr);
  conn->set_read_timeout(milliseconds(50));
  auto deadline = std::chrono::steady_clock::now() + kWait;
  std::string text;
  while (text.empty() && std::chrono::steady_clock::now() < deadline) {
    auto r = conn->read();
    if (r.ok())
      text = r->payload;
  }
  EXPECT_EQ(text, "pong seen");
}

// The promise carries the first event the server saw from the client back to the test thread;
// get() blocks until the script has run. close_had_code false means the close frame carried no
// status code.
TEST(WebSocketConnectionTest, CloseSendsACloseFrameWithoutCode) {
  std::promise<WsClientEvent> seen;
  WsTestServer server([&](WsPeer& peer) { seen.set_value(peer.next_event(kWait)); });
  auto conn = MustConnect({server.url(), {}});
  ASSERT_NE(conn, nullptr);
  conn->close();
  auto event = seen.get_future().get();
  EXPECT_EQ(event.kind, WsClientEvent::Kind::Close);
  EXPECT_FALSE(event.close_had_code);
  EXPECT_FALSE(conn->read().ok());
}

// The peer drops the socket without a close frame, which must surface as a final read error, not a
// time-out.
TEST(WebSocketConnectionTest, AConnectionDroppedWithoutCloseIsAReadError) {
  WsTestServer server([](WsPeer& peer) { peer.drop(); });
  auto conn = MustConnect({server.url(), {}});
  ASSERT_NE(conn, nullptr);
  conn->set_read_timeout(kWait);
  auto r = conn->read();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(is_read_timeout(r.error())) << r.error().message();
}

// A server that redirects the first `redirects` upgrade requests, each to the next path.
WsTestServerOptions Redirecting(int redirects, bool relative) {
  WsTestServerOptions options;
  // index counts the upgrade requests this server has received, from 0. Those below `redirects`
  // get a 302 to /hop{index+1}; the absolute form reuses the received Host, so it stays within the
  // origin. With 3: requests 0, 1 and 2 go to /hop1, /hop2 and /hop3, and the fourth, on /hop3, is
  // accepted.
  options.refuse = [redirects, relative](const testing::WsHandshakeRecord& h,
                                         int index) -> std::optional<WsRefusal> {
    if (index >= redirects)
      return std::nullopt;
    std::string host;
    for (const auto& [name, value] : h.headers) {
      if (name == "Host")
        host = value;
    }
    std::string path = "/hop" + std::to_string(index + 1);
    return WsRefusal{302, {{"Location", relative ? path : "http://" + host + path}}, ""};
  };
  // The accepted connection echoes its target, so the client can read where it ended up.
  options.script = [](WsPeer& peer) {
    peer.send_text(peer.handshake().target);
    peer.pause(milliseconds(200));
  };
  return options;
}

// Three redirects take four handshakes (/start and three hops) and land on /hop3; each carried the
// given Cookie first, so the same header list was resent on every hop.
TEST(WebSocketConnectionTest, FollowsUpToThreeRedirects) {
  for (bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative Location" : "absolute Location");
    WsTestServer server(Redirecting(3, relative));
    auto conn = MustConnect({server.url("/start"), {Header{"Cookie", "a=1"}}});
    ASSERT_NE(conn, nullptr);
    conn->set_read_timeout(kWait);
    auto r = conn->read();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->payload, "/hop3");
    auto handshakes = server.handshakes();
    ASSERT_EQ(handshakes.size(), 4u);
    for (const auto& h : handshakes)
      EXPECT_EQ(h.headers.at(0), (Header{"Cookie", "a=1"}));
  }
}

// Four redirects exceed the limit: the client makes four requests and fails on the fourth 302
// instead of following it.
TEST(WebSocketConnectionTest, UpgradeFailuresCarryTheClientsText) {
  WsTestServer too_many(Redirecting(4, true));
  EXPECT_EQ(ConnectError({too_many.url("/start"), {}}),
            "WebSocket error: too many redirects (more than 3)");
  EXPECT_EQ(too_many.handshakes().size(), 4u);

  WsTestServerOptions refuse_all;
  refuse_all.refuse = [](const testing::WsHandshakeRecord&, int) -> std::optional<WsRefusal> {
    return WsRefusal{403, {}, "denied"};
  };
  WsTestServer refusing(refuse_all);
  EXPECT_EQ(ConnectError({refusing.url(), {}}), "WebSocket error: HTTP error: 403 Forbidden");

  // The server is destroyed at the end of the block, so its port is expected to have no listener
  // and the connect to be refused.
  int closed_port;
  {
    WsTestServer gone(testing::WsScript{});
    closed_port = gone.port();
  }
  std::string refused = ConnectError({"ws://127.0.0.1:" + std::to_string(closed_port) + "/", {}});
  EXPECT_NE(refused.find("Connection refused"), std::string::npos) << refused;
}

// 65,533 bytes plus "cc" is 65,535, two over the limit, for either header name; the server must
// record no handshake at all.
TEST(WebSocketConnectionTest, AHeaderTooLongToSendFailsBeforeAnythingIsSent) {
  WsTestServer server([](WsPeer& peer) { peer.pause(milliseconds(100)); });
  const std::string longest(65533, 'c');
  for (const char* name : {"Cookie", "Origin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ConnectError({server.url(), {Header{name, longest + "cc"}}}),
              fmt::format("WebSocket error: handshake request cannot be built: header {} too "
                          "long (65535 bytes, at most 65533)",
                          name));
  }
  EXPECT_TRUE(server.handshakes().empty());
}

WsTestServerOptions Tls(std::vector<std::string> names, testing::WsScript script) {
  WsTestServerOptions options;
  options.tls = true;
  options.tls_names = std::move(names);
  options.script = std::move(script);
  return options;
}

// No TrustedCertificate is in scope here, so the server's certificate cannot be verified.
TEST(WebSocketConnectionTest, TlsRefusesACertificateItCannotVerify) {
  WsTestServer server(Tls({"DNS:localhost"}, [](WsPeer& peer) { peer.pause(milliseconds(200)); }));
  std::string error = ConnectError({server.url(), {}});
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
}

using testing::TrustedCertificate;

// With the certificate trusted, connecting by "localhost" matches its DNS name; connecting through
// server.url() must still fail because the name check is separate from trust.
TEST(WebSocketConnectionTest, TlsChecksTheHostName) {
  WsTestServer server(Tls({"DNS:localhost"}, [](WsPeer& peer) {
    peer.send_text("secure");
    peer.pause(milliseconds(200));
  }));
  TrustedCertificate trust(server.certificate_pem());
  auto conn = MustConnect({"wss://localhost:" + std::to_string(server.port()) + "/", {}});
  ASSERT_NE(conn, nullptr);
  conn->set_read_timeout(kWait);
  auto r = conn->read();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->payload, "secure");

  // The same trusted certificate does not name 127.0.0.1.
  std::string error = ConnectError({server.url(), {}});
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
}

}  // namespace
}  // namespace tidedesk::platform

namespace tidedesk::platform {
namespace {

// A server that answers every upgrade request with a redirect to `location`.
WsTestServerOptions RedirectingTo(std::string location) {
  // Every upgrade request is answered with a 307 to the same location, so the redirect limit is
  // never what ends the connect.
  WsTestServerOptions options;
  options.refuse = [location](const testing::WsHandshakeRecord&, int) -> std::optional<WsRefusal> {
    return WsRefusal{307, {{"Location", location}}, ""};
  };
  return options;
}

testing::WsScript SaysHello() {
  return [](WsPeer& peer) {
    peer.send_text("hello");
    peer.pause(milliseconds(200));
  };
}

// The other server listens on a different port and is therefore another origin. The home server
// saw one request and the other none, so the Cookie never reached it.
TEST(WebSocketRedirectTest, IsNotFollowedToAnotherOrigin) {
  WsTestServer other(SaysHello());
  const std::string away = other.url("/client/connector");
  WsTestServer home(RedirectingTo(away));
  EXPECT_EQ(ConnectError({home.url("/client/connector"), {Header{"Cookie", "sid=secret"}}}),
            "WebSocket error: redirect to another origin refused: " + away);
  EXPECT_EQ(home.handshakes().size(), 1u);
  EXPECT_TRUE(other.handshakes().empty());
}

TEST(WebSocketRedirectTest, GoesUpFromWsToWssOnTheSameHostButNeverDown) {
  WsTestServer secure(Tls({"IP:127.0.0.1"}, SaysHello()));
  TrustedCertificate trust(secure.certificate_pem());

  WsTestServer plain(RedirectingTo(secure.url("/up")));
  auto conn = MustConnect({plain.url("/"), {Header{"Cookie", "sid=secret"}}});
  ASSERT_NE(conn, nullptr);
  conn->set_read_timeout(kWait);
  auto r = conn->read();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->payload, "hello");
  ASSERT_EQ(secure.handshakes().size(), 1u);
  EXPECT_EQ(secure.handshakes()[0].target, "/up");

  WsTestServer cleartext(SaysHello());
  WsTestServerOptions down = RedirectingTo(cleartext.url("/down"));
  down.tls = true;
  down.tls_names = {"IP:127.0.0.1"};
  WsTestServer downgrading(down);
  TrustedCertificate trust_down(downgrading.certificate_pem());
  EXPECT_EQ(ConnectError({downgrading.url("/"), {Header{"Cookie", "sid=secret"}}}),
            "WebSocket error: redirect to another origin refused: " + cleartext.url("/down"));
  EXPECT_TRUE(cleartext.handshakes().empty());
}

}  // namespace
}  // namespace tidedesk::platform

namespace tidedesk::platform {
namespace {

TEST(WebSocketHandshakeLimitTest, AServerThatNeverAnswersTimesOut) {
  tidedesk::testing::FakeDxTradeServer silent;
  silent.take_over("/client/connector", [](tidedesk::testing::FakeConnection& conn) {
    conn.pause(milliseconds(20000));
  });
  const std::string authority = "127.0.0.1:" + std::to_string(silent.port());
  // Plain: the upgrade request is never answered. TLS: the server never speaks TLS at all.
  for (const char* scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    WsRequest request{std::string(scheme) + "://" + authority + "/client/connector", {}};
    request.handshake_timeout = milliseconds(300);
    EXPECT_EQ(ConnectError(request),
              "WebSocket error: opening handshake with " + authority + " timed out after 300 ms");
  }
}

}  // namespace
}  // namespace tidedesk::platform
