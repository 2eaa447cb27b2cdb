/*
 * Exercises the push-stream handshake and its initial synchronisation against a local WebSocket
 * test server whose handler scripts what the peer sends. All timings use kTimes, so each bound
 * checked is one of its three values or their sum. TimedConnect measures how long a connect took,
 * and the server records each handshake so the request target and headers can be compared. The
 * pure string functions are checked by table, the timed reads by elapsed-time windows, and the
 * failures by their exact error text.
 */
#include "core/dxtrade/websocket_sync.h"

#include <atomic>

#include <gtest/gtest.h>

#include "testing/dxtrade_push_frames.h"
#include "testing/ws_test_server.h"

namespace tidedesk::dxtrade {
namespace {

using std::chrono::milliseconds;
using testing::accounts_frame;
using testing::dx_account;
using testing::push_frame;
using testing::sample_orders;
using testing::tracking_frame;
using testing::WsPeer;
using testing::WsTestServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kIdA = "aaaaaaaa-1111-2222-3333-444444444444";
constexpr const char* kIdB = "bbbbbbbb-1111-2222-3333-444444444444";
constexpr const char* kIdC = "cccccccc-1111-2222-3333-444444444444";

// Short stand-ins for the 15 s / 12 s / 3 s of a real connect.
// The limit stands well apart from the tail, so a slow (sanitized, loaded) run cannot blur the two.
const SyncTimes kTimes{milliseconds(1500), milliseconds(2000), milliseconds(300)};

std::string BaseUrl(const WsTestServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

std::string OneAccount() {
  return accounts_frame(dx_account("A1", true), nlohmann::json::array({dx_account("A1", true)}));
}

std::string Orders(int count, const char* account = "A1") {
  return push_frame("ORDERS", account, sample_orders(count));
}

struct Timed {
  Result<SyncedStream> result;
  milliseconds elapsed;
};

// An empty cookie passes the header check, so only the timing and the server's script decide the
// outcome.
Timed TimedConnect(const WsTestServer& server, const SyncTimes& times = kTimes) {
  auto start = Clock::now();
  auto result = connect_websocket(BaseUrl(server), "", times);
  return {std::move(result), std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
}

TEST(WebSocketSyncTest, UrlAndHostFollowTheBaseUrl) {
  const std::string query =
      "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
      "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
      "&sessionState=dx-new&guest-mode=false";
  struct Case {
    const char* base;
    std::string url;
    const char* host;
  };
  const Case cases[] = {
      {"https://trade.example.com", "wss://trade.example.com" + query, "trade.example.com"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080" + query, "127.0.0.1:8080"},
      {"https://trade.example.com/x", "wss://trade.example.com/x" + query, "trade.example.com"},
      {"trade.example.com/x", "trade.example.com/x" + query, "trade.example.com"},
      {"HTTPS://trade.example.com", "wss://trade.example.com" + query, "trade.example.com"},
      {"Http://h:1/via/http://x", "ws://h:1/via/http://x" + query, "h:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(websocket_url(c.base), c.url);
    EXPECT_EQ(websocket_host(c.base), c.host);
  }
}

TEST(WebSocketSyncTest, HandshakeCarriesTheBrowserHeadersInOrder) {
  WsTestServer server([](WsPeer& peer) { peer.close(); });
  std::string base = BaseUrl(server) + "/trade";
  auto synced = connect_websocket(base, "sid=1; t=2", kTimes);
  ASSERT_TRUE(synced.ok()) << synced.error().message();
  auto handshakes = server.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  std::string authority = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(handshakes[0].target, websocket_url(base).substr(("ws://" + authority).size()));
  EXPECT_EQ(handshakes[0].target.rfind("/trade/client/connector?", 0), 0u);
  const auto& h = handshakes[0].headers;
  // Exactly the seven headers of build_request, in its order, and no more.
  ASSERT_EQ(h.size(), 7u);
  using Header = std::pair<std::string, std::string>;
  EXPECT_EQ(h[0], (Header{"Host", "127.0.0.1:" + std::to_string(server.port())}));
  EXPECT_EQ(h[1], (Header{"Cookie", "sid=1; t=2"}));
  EXPECT_EQ(h[2], (Header{"Origin", base}));
  EXPECT_EQ(h[3], (Header{"Connection", "Upgrade"}));
  EXPECT_EQ(h[4], (Header{"Upgrade", "websocket"}));
  EXPECT_EQ(h[5], (Header{"Sec-WebSocket-Version", "13"}));
  EXPECT_EQ(h[6].first, "Sec-WebSocket-Key");
  // 24 characters is the length of base64 text for 16 bytes, the key size that the WebSocket
  // standard gives.
  EXPECT_EQ(h[6].second.size(), 24u);
}

TEST(WebSocketSyncTest, RequestsThatCannotBeBuiltOrRefusedFail) {
  // Without a scheme the URL stays as given and parse_ws_url refuses it, so the error carries the
  // build prefix.
  auto no_scheme = connect_websocket("trade.example.com", "", kTimes);
  ASSERT_FALSE(no_scheme.ok());
  EXPECT_EQ(no_scheme.error().message().rfind("WebSocket error: Failed to build WS request: ", 0),
            0u)
      << no_scheme.error().message();

  WsTestServer server([](WsPeer& peer) { peer.close(); });
  auto bad_cookie = connect_websocket(BaseUrl(server), "a=1\r\nX-Evil: 1", kTimes);
  ASSERT_FALSE(bad_cookie.ok());
  EXPECT_EQ(bad_cookie.error().message(),
            "WebSocket error: Failed to build WS request: invalid value for header Cookie");
  // The bad cookie was refused before any connection, so the server recorded no handshake.
  EXPECT_TRUE(server.handshakes().empty());

  testing::WsTestServerOptions refusing;
  refusing.refuse = [](const testing::WsHandshakeRecord&,
                       int) -> std::optional<testing::WsRefusal> {
    return testing::WsRefusal{401, {}, ""};
  };
  WsTestServer refuser(refusing);
  auto refused = connect_websocket(BaseUrl(refuser), "", kTimes);
  ASSERT_FALSE(refused.ok());
  // The refusal's status comes back as the client's own text, without the build prefix.
  EXPECT_EQ(refused.error(), websocket_error("HTTP error: 401 Unauthorized"));
}

TEST(WebSocketSyncTest, StopsATailAfterTheAccountsFrameAndAppliesTheTail) {
  std::atomic<int> sent{0};
  WsTestServer server([&](WsPeer& peer) {
    peer.send_text(tracking_frame(kIdA));
    peer.send_text(OneAccount());
    // Orders go out every 100 ms, up to 20 frames or about 2 s, so the stream stays busy past the
    // 300 ms tail. pause returning false ends the script once the client has gone.
    for (int i = 1; i <= 20 && peer.pause(milliseconds(100)); ++i) {
      if (!peer.send_text(Orders(i)))
        break;
      sent = i;
    }
  });
  Timed t = TimedConnect(server);
  ASSERT_TRUE(t.result.ok()) << t.result.error().message();
  const SyncedStream& s = t.result.value();
  // The tail starts after the accounts frame, so the connect lasts at least the tail and ends well
  // before the 2 s limit.
  EXPECT_GE(t.elapsed, kTimes.tail);
  EXPECT_LT(t.elapsed, kTimes.limit);
  EXPECT_EQ(s.state.connection_status, "Connected");
  EXPECT_EQ(s.state.current_account_id(), "A1");
  EXPECT_EQ(s.tracking_id, kIdA);
  // Frames of the tail were applied: the last orders frame read replaced the earlier ones.
  EXPECT_GE(s.state.orders.size(), 2u);
  // At 100 ms apart only a few orders frames fit into the tail, so the last one read holds far
  // fewer than 20 orders.
  EXPECT_LT(static_cast<int>(s.state.orders.size()), 20);
}

TEST(WebSocketSyncTest, WithoutAccountsStopsWithTheFirstReadAfterTheLimit) {
  WsTestServer server([](WsPeer& peer) {
    // Forty frames 100 ms apart last about 4 s, longer than the 2 s limit, so the reads end at the
    // deadline rather than at a close.
    for (int i = 1; i <= 40 && peer.pause(milliseconds(100)); ++i) {
      if (!peer.send_text(Orders(1, "")))
        break;
    }
  });
  Timed t = TimedConnect(server);
  ASSERT_TRUE(t.result.ok());
  EXPECT_GE(t.elapsed, kTimes.limit);
  // The read in flight at the deadline returns within about 100 ms, so the end falls before the
  // limit plus one read time-out.
  EXPECT_LT(t.elapsed, kTimes.limit + kTimes.read_timeout);
  EXPECT_FALSE(t.result->state.current_account.has_value());
  EXPECT_EQ(t.result->state.orders.size(), 1u);  // no account: an empty account id applies
  EXPECT_EQ(t.result->state.connection_status, "Connected");
}

TEST(WebSocketSyncTest, AReadInProgressFinishesPastTheDeadline) {
  WsTestServer server([](WsPeer& peer) {
    peer.send_text(OneAccount());
    // After the accounts frame the server goes quiet for 3 s. The 300 ms tail passes while a read
    // is blocked, and that read waits out its full 1500 ms time-out before the deadline is seen.
    peer.pause(milliseconds(3000));
  });
  Timed t = TimedConnect(server);
  ASSERT_TRUE(t.result.ok());
  EXPECT_GE(t.elapsed, kTimes.read_timeout);
  EXPECT_EQ(t.result->state.current_account_id(), "A1");
}

TEST(WebSocketSyncTest, ACloseRightAfterTheHandshakeGivesAnEmptyConnectedState) {
  WsTestServer server([](WsPeer& peer) { peer.close(); });
  Timed t = TimedConnect(server);
  ASSERT_TRUE(t.result.ok());
  AccountState empty;
  empty.connection_status = "Connected";
  // Only connection_status differs from a default state. The connection is still handed back even
  // though the server closed it.
  EXPECT_EQ(t.result->state, empty);
  EXPECT_EQ(t.result->tracking_id, "");
  EXPECT_NE(t.result->connection, nullptr);
  // A close ends the reads at once instead of waiting for the limit.
  EXPECT_LT(t.elapsed, kTimes.limit);
}

TEST(WebSocketSyncTest, AProtocolFaultEndsTheConnectWithTheWebSocketError) {
  struct Case {
    const char* name;
    std::string raw;  // sent after the accounts frame
    const char* error;
  };
  const Case cases[] = {
      // FIN text frame, mask bit set, key 0, payload "x": servers never mask.
      {"masked frame", std::string("\x81\x81\0\0\0\0x", 7),
       "WebSocket error: The WebSocket frame was masked"},
      {"invalid UTF-8 in a text frame", std::string("\x81\x02\xc3\x28", 4),
       "WebSocket error: The WebSocket frame payload was not valid utf8"},
      // A close payload of one byte cannot hold a status code.
      {"bad close", std::string("\x88\x01\x03", 3),
       "WebSocket error: The WebSocket close frame payload size was invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server answers the client's close, which lets the client's closing handshake finish.
    WsTestServer server([&](WsPeer& peer) {
      peer.send_text(OneAccount());
      peer.send_raw(c.raw);
      peer.next_event(milliseconds(5000));
    });
    auto connect = TimedConnect(server);
    ASSERT_FALSE(connect.result.ok());
    // The protocol fault comes back as the error even though an accounts message was already
    // applied.
    EXPECT_TRUE(connect.result.error().is<CoreError::WebSocket>());
    EXPECT_EQ(connect.result.error().message(), c.error);
  }
}

TEST(WebSocketSyncTest, TrackingIdRules) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string want;
  };
  // A tracking id seen before the accounts frame is replaced by a later one. After the accounts
  // frame, only the first id is kept when none came before. With no id at all, the result stays
  // empty.
  const Case cases[] = {
      {"later id before accounts wins",
       {tracking_frame(kIdA), tracking_frame(kIdB), OneAccount(), tracking_frame(kIdC)},
       kIdB},
      {"first id after accounts kept when none came before",
       {OneAccount(), tracking_frame(kIdC), tracking_frame(kIdA)},
       kIdC},
      {"none at all", {OneAccount(), Orders(1)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestServer server([&](WsPeer& peer) {
      for (const auto& f : c.frames)
        peer.send_text(f);
      // The short pause lets the client read every frame before the close ends the reads.
      peer.pause(milliseconds(100));
      peer.close();
    });
    auto synced = connect_websocket(BaseUrl(server), "", kTimes);
    ASSERT_TRUE(synced.ok());
    EXPECT_EQ(synced->tracking_id, c.want);
  }
}

TEST(WebSocketSyncTest, PingsAreAnsweredAndIgnored) {
  std::atomic<bool> pong{false};
  WsTestServer server([&](WsPeer& peer) {
    // The connection itself answers the ping. The loop then skips the binary frame and still
    // applies the accounts frame that follows it.
    peer.send_ping("hb");
    pong = peer.wait_pong(milliseconds(2000));
    peer.send_binary("ignored");
    peer.send_text(OneAccount());
    peer.pause(milliseconds(100));
    peer.close();
  });
  auto synced = connect_websocket(BaseUrl(server), "", kTimes);
  ASSERT_TRUE(synced.ok());
  EXPECT_TRUE(pong.load());
  EXPECT_EQ(synced->state.current_account_id(), "A1");
}

}  // namespace
}  // namespace tidedesk::dxtrade
