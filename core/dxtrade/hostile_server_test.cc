// The connect against servers that misbehave on purpose: the login, the session cookie and the
// client's memory and time must stay safe whatever they answer.

#include <string>

#include <gtest/gtest.h>

#include "core/dxtrade/auth.h"
#include "testing/fake_dxtrade_server.h"
#include "testing/memory_secret_store.h"
#include "testing/ws_test_server.h"

namespace tidedesk::dxtrade {
namespace {

using std::chrono::milliseconds;
using testing::FakeAnswer;
using testing::FakeDxTradeServer;

// The login answer the home server gives unless a test replaces it: it reports success, so the
// connect moves past the login.
constexpr char kLoginOk[] = R"({"loginInfoTO":{"successful":true}})";

class HostileServerTest : public ::testing::Test {
 protected:
  // Stores the credentials the connect reads through options.store, and serves a page and a login
  // answer that sets a session cookie; each test then overrides one path to misbehave.
  void SetUp() override {
    ASSERT_TRUE(store_.set_secret(kCredentialService, kUsernameEntry, "demo").ok());
    ASSERT_TRUE(store_.set_secret(kCredentialService, kPasswordEntry, "pw-secret").ok());
    home_.answer("/", FakeAnswer::text(200, R"(<meta name="csrf" content="tok">)"));
    FakeAnswer login = FakeAnswer::json(kLoginOk);
    login.headers.emplace_back("Set-Cookie", "sid=session-secret; Path=/");
    home_.answer("/api/auth/login", login);
  }

  // Every wait is cut to hundreds of milliseconds so each failing case ends quickly.
  // options.sync.handshake is set again after SyncTimes, and the 300 ms it leaves is the time that
  // the WebSocket handshake error names.
  Result<BrokerSession> Connect() {
    Config config;
    config.broker.base_url = home_.base_url();
    config.account.allow_live = true;
    DxTradeConnectOptions options;
    options.store = &store_;
    options.sync = SyncTimes{milliseconds(300), milliseconds(300), milliseconds(100)};
    options.switch_pause = milliseconds(0);
    options.agent.stall_timeout = milliseconds(300);
    options.agent.slow_transfer_window = milliseconds(600);
    options.agent.request_timeout = request_timeout_;
    options.sync.handshake = milliseconds(300);
    return connect_dxtrade(config, options);
  }

  // Every byte that reached the other server, request lines, headers and bodies together.
  static std::string EverythingSeenBy(const FakeDxTradeServer& server) {
    std::string all;
    for (const auto& r : server.requests()) {
      all += r.method + " " + r.target + "\n";
      for (const auto& [name, value] : r.headers)
        all += name + ": " + value + "\n";
      all += r.body + "\n";
    }
    return all;
  }

  // Ninety seconds by default, so only the test that lowers it before Connect ends on the
  // whole-request limit.
  milliseconds request_timeout_ = std::chrono::seconds(90);
  testing::MemorySecretStore store_;
  FakeDxTradeServer home_;
  FakeDxTradeServer other_;  // another port: another origin
};

// 307 and 308 keep the method and body, so following either would resend the login form to the
// other origin. The error must name both URLs, and the other server must have seen no request at
// all.
TEST_F(HostileServerTest, LoginRedirectedToAnotherHostIsNotSent) {
  other_.answer("/collect", FakeAnswer::json(kLoginOk));
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    // answer_once arms the redirect for one login only, so each status gets its own.
    home_.answer_once("/api/auth/login",
                      FakeAnswer::redirect(other_.base_url() + "/collect", status));
    auto session = Connect();
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().message(),
              "HTTP error: " + home_.base_url() +
                  "/api/auth/login: redirect to another origin refused: " + other_.base_url() +
                  "/collect");
  }
  EXPECT_TRUE(other_.requests().empty()) << EverythingSeenBy(other_);
}

TEST_F(HostileServerTest, StreamRedirectedToAnotherHostGetsNoCookie) {
  // The other stream server only pauses each peer; its handshake list shows whether the client's
  // upgrade request ever reached it.
  testing::WsTestServer other([](testing::WsPeer& peer) { peer.pause(milliseconds(100)); });
  const std::string away = other.url("/client/connector");
  home_.answer("/client/connector", FakeAnswer::redirect(away, 307));
  auto session = Connect();
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().message(),
            "WebSocket error: redirect to another origin refused: " + away);
  EXPECT_TRUE(other.handshakes().empty());
}

TEST_F(HostileServerTest, DeeplyNestedLoginAnswerIsRefusedNotRecursedInto) {
  // 2 << 20 is 2 MiB of opening brackets. The error stands at column 513, so reading stops at that
  // bracket instead of descending through all of them.
  home_.answer_once("/api/auth/login", FakeAnswer::json(std::string(2 << 20, '[')));
  auto deep = Connect();
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(),
            "IO error: Failed to read JSON: recursion limit exceeded at line 1 column 513");

  // Within the limit, but its pretty form would grow with the square of the depth.
  std::string level = std::string(500, '[') + "0" + std::string(500, ']');
  std::string wide = "[" + level;
  for (int i = 1; i < 100; ++i)
    wide += "," + level;
  // A hundred arrays of 500 levels each, all under the depth limit. The refused login's message
  // carries the answer pretty-printed, cut at platform::kMaxTextBodyBytes (10485760 bytes), with a
  // tail saying so.
  home_.answer_once("/api/auth/login", FakeAnswer::json(wide + "]"));
  auto refused = Connect();
  ASSERT_FALSE(refused.ok());
  ASSERT_TRUE(refused.error().is<CoreError::Login>());
  const std::string message = refused.error().message();
  // The message starts with the indented form, each deeper level two spaces further in.
  EXPECT_EQ(message.rfind("login failed: Login failed: [\n  [\n    [", 0), 0u);
  const std::string tail = "\n... (cut at 10485760 bytes)";
  // Exactly the prefix, the cut body and the tail, so the message cannot grow past the bound.
  EXPECT_EQ(message.size(), std::string("login failed: Login failed: ").size() +
                                platform::kMaxTextBodyBytes + tail.size());
  EXPECT_TRUE(message.ends_with(tail));
}

TEST_F(HostileServerTest, AMaskedFrameInTheSynchronisationIsNamedAsTheWebSocketFault) {
  home_.stream([](testing::WsPeer& peer) {
    // A text frame with the mask bit set, which a client must refuse from a server.
    peer.send_raw(std::string("\x81\x82\x01\x02\x03\x04zz", 8));
    // Waits for the client's next event, so the connection stays open and the failure comes from
    // the client refusing the frame.
    peer.next_event(milliseconds(5000));
  });
  auto session = Connect();
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().message(), "WebSocket error: The WebSocket frame was masked");
}

TEST_F(HostileServerTest, EndlessAnswersStopAtTheirLimits) {
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  const std::string chunk(64 * 1024, ' ');
  // A chunked body that never ends, up to 1 GiB in 64 KiB chunks; the page read as text stops at
  // 10485760 bytes.
  home_.take_over("/", testing::chunked_without_end("HTTP/1.1 200 OK", chunk, kGiB));
  auto page = Connect();
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().message(),
            "IO error: response body too large to read as text (over 10485760 bytes)");

  // Restores SetUp's page answer, so the connect reaches the login, whose JSON read stops at
  // 67108864 bytes.
  home_.take_over("/", nullptr);
  home_.take_over("/api/auth/login", testing::chunked_without_end("HTTP/1.1 200 OK", chunk, kGiB));
  auto login = Connect();
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error().message(),
            "IO error: Failed to read JSON: response body too large to read as JSON (over "
            "67108864 bytes)");
}

TEST_F(HostileServerTest, SilentServersEndTheConnectInsteadOfHangingIt) {
  // The handshake error names host and port without a scheme, unlike the HTTP errors, which use
  // base_url.
  const std::string authority = "127.0.0.1:" + std::to_string(home_.port());
  struct Case {
    const char* path;
    std::string error;
  };
  const Case cases[] = {
      {"/", "HTTP error: " + home_.base_url() + ": no data received for 300 ms"},
      {"/api/auth/login",
       "HTTP error: " + home_.base_url() + "/api/auth/login: no data received for 300 ms"},
      {"/client/connector",
       "WebSocket error: opening handshake with " + authority + " timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each path in turn goes silent for 20 seconds. The HTTP paths end on the 300 ms stall timeout
    // and the stream on the 300 ms handshake time, and the path is handed back before the next
    // case.
    home_.take_over(c.path, [](testing::FakeConnection& conn) { conn.pause(milliseconds(20000)); });
    auto session = Connect();
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().message(), c.error);
    home_.take_over(c.path, nullptr);
  }
}

TEST_F(HostileServerTest, ATricklingLoginPageEndsTheConnect) {
  // One byte every 20 ms is about 50 bytes a second, under the 1 KiB/s floor. The 600 ms
  // slow_transfer_window ends the transfer, and no login is ever sent.
  home_.take_over("/", [](testing::FakeConnection& conn) {
    if (!conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"))
      return;
    // The loop stops as soon as a pause or send fails, which is when the client has dropped the
    // connection.
    for (int i = 0; i < 100'000 && conn.pause(milliseconds(20)) && conn.send("<"); ++i) {
    }
  });
  auto session = Connect();
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().message(),
            "HTTP error: " + home_.base_url() + ": transfer slower than 1 KiB/s for 600 ms");
  EXPECT_TRUE(home_.requests_to("/api/auth/login").empty());
}

TEST_F(HostileServerTest, ALoginPageThatTricklesWithinEveryTransferLimitStillEnds) {
  // Lowered so that the whole-request limit is what ends this test.
  request_timeout_ = milliseconds(1500);
  home_.take_over("/", [](testing::FakeConnection& conn) {
    if (!conn.send("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n"))
      return;
    const std::string piece(400, '<');  // every 50 ms: about 8 KiB/s
    // 400 bytes every 50 ms stays above 1 KiB/s and never stalls for 300 ms, but 10,000,000 bytes
    // would take over twenty minutes, so only the 1500 ms request timeout can end it.
    for (int i = 0; i < 100'000 && conn.pause(milliseconds(50)) && conn.send(piece); ++i) {
    }
  });
  auto session = Connect();
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().message(),
            "HTTP error: " + home_.base_url() + ": no complete answer within 1500 ms");
  EXPECT_TRUE(home_.requests_to("/api/auth/login").empty());
}

}  // namespace
}  // namespace tidedesk::dxtrade
