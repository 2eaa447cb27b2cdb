/*
 * Tests connect_dxtrade end to end against a fake DXtrade server, plus the two helpers it builds
 * on, extract_csrf_token and login_body. The fixture puts a username and password into an
 * in-memory secret store, builds a Config and connect options that point at the fake, and runs the
 * connect. Afterwards each test inspects the requests the fake recorded and the session it
 * returned. The tests cover the page fetch, the login, the account switch, the number of stream
 * synchronisations, cookies across origins and deletions, and the live-account guard. Account and
 * Options build the fake's accounts and its settings.
 */
#include "core/dxtrade/auth.h"

#include <gtest/gtest.h>

#include "core/dxtrade/dxtrade_broker.h"
#include "testing/dxtrade_push_frames.h"
#include "testing/fake_dxtrade_account.h"
#include "testing/fake_dxtrade_server.h"
#include "testing/memory_secret_store.h"

namespace tidedesk::dxtrade {
namespace {

using std::chrono::milliseconds;
using testing::FakeAnswer;
using testing::FakeDxAccount;
using testing::FakeDxTrade;
using testing::FakeDxTradeOptions;
using testing::FakeStreamPacing;
using testing::MemorySecretStore;
using Header = std::pair<std::string, std::string>;

// Builds a fake account with one equity metric and the orders sample_orders gives for its id.
// paper=false makes it a live account for the guard cases.
FakeDxAccount Account(std::string id, bool paper) {
  FakeDxAccount a;
  a.id = std::move(id);
  a.paper = paper;
  a.metrics = {{"equity", 1000.0}};
  a.orders = testing::sample_orders(1, 1, a.id);
  return a;
}

// current is the account the fake reports as selected when the stream names its accounts.
// Connecting with another configured account makes the connect switch and synchronise a second
// time.
FakeDxTradeOptions Options(std::vector<FakeDxAccount> accounts, std::string current) {
  FakeDxTradeOptions o;
  o.accounts = std::move(accounts);
  o.current = std::move(current);
  o.tick = milliseconds(100);
  o.max_ticks = 100;
  return o;
}

class ConnectDxTradeTest : public ::testing::Test {
 protected:
  void StoreLogin(const std::string& user, const std::string& password) {
    ASSERT_TRUE(store_.set_secret(kCredentialService, kUsernameEntry, user).ok());
    ASSERT_TRUE(store_.set_secret(kCredentialService, kPasswordEntry, password).ok());
  }

  // suffix is appended to the fake's base URL, so a test can check how the connect normalises it.
  // The store pointer is where connect_dxtrade reads the credentials; without StoreLogin it finds
  // none.
  Result<BrokerSession> Connect(const FakeDxTrade& server, std::optional<std::string> account,
                                bool allow_live = false, const std::string& suffix = "") {
    Config config;
    config.broker.base_url = server.base_url() + suffix;
    config.account.id = std::move(account);
    config.account.allow_live = allow_live;
    DxTradeConnectOptions options;
    options.store = &store_;
    options.sync = SyncTimes{milliseconds(1500), milliseconds(800), milliseconds(200)};
    options.switch_pause = milliseconds(50);
    return connect_dxtrade(config, options);
  }

  // Reference dynamic_cast: if the session's broker is not a DxTradeBroker it throws
  // std::bad_cast, which fails the test.
  static const DxTradeBroker& Dx(const BrokerSession& session) {
    return dynamic_cast<const DxTradeBroker&>(*session.broker);
  }

  MemorySecretStore store_;
};

TEST_F(ConnectDxTradeTest, LogsInLikeTheBrowserAndKeepsTheCurrentAccount) {
  FakeDxTrade server(Options({Account("A1", true)}, "A1"));
  StoreLogin("demo", "demo-password");
  // The "//" suffix is trimmed: the broker's base_url is checked below to equal the fake's URL
  // without it.
  auto session = Connect(server, std::nullopt, false, "//");
  ASSERT_TRUE(session.ok()) << session.error().message();
  const std::string base = server.base_url();

  auto page = server.server().requests_to("/");
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].method, "GET");
  // The page GET is the first request of the connect, so no cookie exists yet to send.
  EXPECT_FALSE(page[0].header("Cookie").has_value());
  EXPECT_EQ(page[0].header("Sec-Fetch-Mode"), "navigate");

  auto login = server.server().requests_to("/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  // Compact JSON with password before username, as login_body writes it.
  EXPECT_EQ(login[0].body, R"({"password":"demo-password","username":"demo"})");
  std::vector<std::string> names;
  for (const auto& [name, value] : login[0].headers)
    names.push_back(name);
  const std::vector<std::string> own = {
      "Content-Type",     "Accept",         "Accept-Language",  "Accept-Encoding",
      "X-Requested-With", "Sec-CH-UA",      "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform",
      "Sec-Fetch-Dest",   "Sec-Fetch-Mode", "Sec-Fetch-Site",   "Origin",
      "Referer",          "Cookie"};
  for (const auto& name : own) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_EQ(login[0].header("Origin"), base);
  EXPECT_EQ(login[0].header("Referer"), base + "/");
  // The token is read from the page but only sent from the switch onwards.
  EXPECT_FALSE(login[0].header("X-CSRF-Token").has_value());
  // The cookie the page answer set goes out with the login.
  EXPECT_EQ(login[0].header_values("Cookie").front(), "JSESSIONID=node01fake");

  // The switch goes out for the current account, and no second stream is opened.
  auto switches = server.server().requests_to("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].target, "/api/accounts/switch?accountId=A1");
  EXPECT_EQ(switches[0].header("X-CSRF-Token"), "csrf-9f2c");
  // One stream connection means one synchronisation: the configured account was absent and the
  // current one was kept.
  EXPECT_EQ(server.stream_connections(), 1);

  const BrokerSession& s = session.value();
  EXPECT_EQ(s.state.current_account_id(), "A1");
  EXPECT_EQ(s.state.orders.size(), 1u);
  EXPECT_EQ(s.state.connection_status, "Connected");
  EXPECT_EQ(s.broker->broker_name(), "dxtrade");
  EXPECT_EQ(Dx(s).base_url(), base);
  EXPECT_EQ(Dx(s).csrf_token(), "csrf-9f2c");
  // tracking_id(0) is the id the fake hands out on its first stream connection.
  EXPECT_EQ(Dx(s).tracking_id(), FakeDxTrade::tracking_id(0));
  EXPECT_EQ(Dx(s).account_id(), "A1");
  EXPECT_EQ(Dx(s).cookies().at("DXTFID"), "session-7");
  EXPECT_TRUE(static_cast<bool>(s.start_stream));
}

TEST_F(ConnectDxTradeTest, ALoginPageOnAnotherHostKeepsItsCookiesAndNoneOfOurs) {
  FakeDxTrade server(Options({Account("A1", true)}, "A1"));
  // Its cookies belong to a different origin from the fake's, so the agent's jar must keep them
  // apart.
  testing::FakeDxTradeServer other;  // another port: another origin
  FakeAnswer to_sso = FakeAnswer::redirect(other.base_url() + "/sso");
  to_sso.headers.emplace_back("Set-Cookie", "JSESSIONID=node01fake; Path=/");
  // Only the first page load is redirected; JSESSIONID is set on the base origin by the redirect
  // answer itself.
  server.server().answer_once("/", to_sso);
  FakeAnswer sso = FakeAnswer::text(200, R"(<meta name="csrf" content="sso-token">)");
  sso.headers = {{"Set-Cookie", "SSO=other-secret; Path=/"}, {"Set-Cookie", "lang=de"}};
  other.answer("/sso", sso);
  other.answer("/suggest", FakeAnswer::json("[]"));
  server.server().answer("/api/suggest", FakeAnswer::redirect(other.base_url() + "/suggest"));
  StoreLogin("demo", "demo-password");
  auto session = Connect(server, std::nullopt);
  ASSERT_TRUE(session.ok()) << session.error().message();

  // The base URL's requests carry one Cookie header with its own cookies only.
  auto switches = server.server().requests_to("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  // The token comes from the page the redirect ended on, even though that page is on the other
  // host.
  EXPECT_EQ(switches[0].header("X-CSRF-Token"), "sso-token");
  // The SSO and lang cookies of the other host do not enter the session's cookie map or its Cookie
  // line.
  EXPECT_EQ(switches[0].header_values("Cookie"),
            std::vector<std::string>{"JSESSIONID=node01fake; DXTFID=session-7"});
  EXPECT_EQ(Dx(session.value()).cookies(),
            (CookieMap{{"JSESSIONID", "node01fake"}, {"DXTFID", "session-7"}}));

  // A REST GET sent away by a redirect takes neither the token nor the session's cookies along.
  (void)session.value().broker->search_symbols("EUR");
  auto away = other.requests_to("/suggest");
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(away[0].header("X-CSRF-Token").has_value());
  // The redirected request carries the other host's own jar cookies, in one Cookie line.
  EXPECT_EQ(away[0].header_values("Cookie"), std::vector<std::string>{"SSO=other-secret; lang=de"});
  auto sent_home = server.server().requests_to("/api/suggest");
  ASSERT_EQ(sent_home.size(), 1u);
  // The first hop, to the session's own origin, still carries the token.
  EXPECT_EQ(sent_home[0].header("X-CSRF-Token"), "sso-token");
}

TEST_F(ConnectDxTradeTest, CookiesTheServerDeletesAreNeverSentAgain) {
  FakeDxTrade server(Options({Account("A1", true), Account("A2", true)}, "A1"));
  FakeAnswer switched;
  // Max-Age=0 and an Expires date in the past delete the cookie. An Expires value that is not a
  // date leaves fresh=1 stored, as the checks below show.
  switched.headers = {{"Set-Cookie", "DXTFID=; Max-Age=0; Path=/"},
                      {"Set-Cookie", "JSESSIONID=gone; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
                      {"Set-Cookie", "fresh=1; Expires=yesterday"}};
  server.server().answer_once("/api/accounts/switch", switched);
  StoreLogin("demo", "demo-password");
  auto session = Connect(server, "A2");
  ASSERT_TRUE(session.ok()) << session.error().message();

  auto streams = server.server().requests_to("/client/connector");
  // Two stream connections: A2 differs from the fake's current A1, so the connect synchronises
  // again after the switch.
  ASSERT_EQ(streams.size(), 2u);
  const std::string first = streams[0].header("Cookie").value_or("");
  EXPECT_NE(first.find("DXTFID=session-7"), std::string::npos) << first;
  // The second stream carries only the surviving cookie; both deleted ones are gone.
  EXPECT_EQ(streams[1].header("Cookie"), "fresh=1");
  EXPECT_EQ(Dx(session.value()).cookies(), (CookieMap{{"fresh", "1"}}));

  // Switching to the account already selected still sends a request, which shows the cookie line
  // after the deletions.
  ASSERT_TRUE(session.value().broker->switch_account("A2").ok());
  auto switches = server.server().requests_to("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[1].header_values("Cookie"), std::vector<std::string>{"fresh=1"});
}

TEST_F(ConnectDxTradeTest, SwitchingToAnotherAccountSynchronisesAgain) {
  FakeDxTrade server(Options({Account("A1", true), Account("A2", true)}, "A1"));
  StoreLogin("demo", "demo-password");
  auto session = Connect(server, "A2");
  ASSERT_TRUE(session.ok()) << session.error().message();
  EXPECT_EQ(server.server().requests_to("/api/accounts/switch").at(0).target,
            "/api/accounts/switch?accountId=A2");
  // The switch to A2 is followed by a second stream connection.
  EXPECT_EQ(server.stream_connections(), 2);
  EXPECT_EQ(session->state.current_account_id(), "A2");
  // The broker takes the tracking id of the second connection, not the first.
  EXPECT_EQ(Dx(session.value()).tracking_id(), FakeDxTrade::tracking_id(1));
  EXPECT_EQ(Dx(session.value()).account_id(), "A2");

  // The stream of the session is the second connection: it delivers the later pushes.
  auto handles = session.value().start_stream();
  ASSERT_TRUE(handles.ok());
  auto update = handles->updates.recv_for(std::chrono::seconds(5));
  ASSERT_EQ(update.status, TakeStatus::Item);
  // The stream thread keeps running after the one update the test needs, so it is detached rather
  // than joined.
  handles->thread.detach();
}

TEST_F(ConnectDxTradeTest, TheConfiguredAccountIsKeptWhenTheSecondSyncSelectsNone) {
  StoreLogin("demo", "demo-password");
  for (bool allow_live : {true, false}) {
    SCOPED_TRACE(allow_live ? "allow_live" : "guarded");
    auto options = Options({Account("A1", true), Account("A2", true)}, "A1");
    // The second stream closes before it names any account.
    options.stream_pacing = {FakeStreamPacing::AccountsThenTicks, FakeStreamPacing::CloseAtOnce};
    FakeDxTrade server(options);
    auto session = Connect(server, "A2", allow_live);
    EXPECT_EQ(server.stream_connections(), 2);
    if (!allow_live) {
      // Without allow_live the guard finds no account.
      ASSERT_FALSE(session.ok());
      // With no synchronised account the guard reports "unknown" and no paper flag.
      EXPECT_EQ(session.error(), CoreError(CoreError::LiveAccountGuard{"unknown", std::nullopt}));
      continue;
    }
    ASSERT_TRUE(session.ok()) << session.error().message();
    // The session state has no current account, but the broker keeps the configured id and an
    // empty tracking id.
    EXPECT_FALSE(session->state.current_account_id().has_value());
    EXPECT_EQ(Dx(session.value()).account_id(), "A2");
    EXPECT_EQ(Dx(session.value()).tracking_id(), "");
  }
}

TEST_F(ConnectDxTradeTest, ALoginPageWithoutTokenStillLogsIn) {
  FakeDxTrade server(Options({Account("A1", true)}, "A1"));
  // A login page with no csrf meta tag yields the empty token.
  server.server().answer_once("/", testing::FakeAnswer::text(200, "<html><head></head></html>"));
  StoreLogin("demo", "demo-password");
  auto session = Connect(server, std::nullopt);
  ASSERT_TRUE(session.ok()) << session.error().message();
  auto login = server.server().requests_to("/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_FALSE(login[0].header("X-CSRF-Token").has_value());
  // The empty token is still sent, as an empty header, with the switch.
  auto switches = server.server().requests_to("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  // The header is present with an empty value rather than left out.
  EXPECT_EQ(switches[0].header("X-CSRF-Token"), "");
  EXPECT_EQ(Dx(session.value()).csrf_token(), "");
}

TEST_F(ConnectDxTradeTest, AnErrorStatusOfTheSwitchGoesOnButATransportFailureStops) {
  StoreLogin("demo", "demo-password");
  {
    FakeDxTrade server(Options({Account("A1", true)}, "A1"));
    server.server().answer_once("/api/accounts/switch",
                                testing::FakeAnswer::text(403, "switch refused"));
    ::testing::internal::CaptureStderr();
    auto session = Connect(server, std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[auth] switch_account got 403 for account A1: switch refused\n"),
              std::string::npos)
        << err;
    ASSERT_TRUE(session.ok()) << session.error().message();
    EXPECT_EQ(session->state.current_account_id(), "A1");
    EXPECT_EQ(Dx(session.value()).account_id(), "A1");
  }
  {
    FakeDxTrade server(Options({Account("A1", true), Account("A2", true)}, "A1"));
    testing::FakeAnswer hang_up;
    // An empty raw answer closes the connection without any HTTP reply, which is a transport
    // failure.
    hang_up.raw = "";
    // Every switch request is hung up on: libcurl sends a request again, once, when a reused
    // connection turns out closed before any answer.
    server.server().answer("/api/accounts/switch", hang_up);
    auto session = Connect(server, "A2");
    ASSERT_FALSE(session.ok());
    // The transport failure becomes CoreError::Http, and the message names the switch URL.
    EXPECT_TRUE(session.error().is<CoreError::Http>()) << session.error().message();
    EXPECT_EQ(session.error().message().rfind("HTTP error: ", 0), 0u);
    EXPECT_NE(session.error().message().find(server.base_url() + "/api/accounts/switch"),
              std::string::npos)
        << session.error().message();
    // The connect stopped there: no second synchronisation.
    EXPECT_EQ(server.stream_connections(), 1);
  }
}

TEST_F(ConnectDxTradeTest, TheLiveAccountGuard) {
  struct Case {
    const char* name;
    bool paper;
    FakeStreamPacing pacing;
    bool allow_live;
    std::optional<CoreError> want;
  };
  // The no-account cases use CloseAtOnce, so the stream ends before naming any account; only
  // allow_live lets such a connect succeed.
  const Case cases[] = {
      {"paper account", true, FakeStreamPacing::AccountsThenTicks, false, std::nullopt},
      {"live account", false, FakeStreamPacing::AccountsThenTicks, false,
       CoreError::LiveAccountGuard{"A1", false}},
      {"live account allowed", false, FakeStreamPacing::AccountsThenTicks, true, std::nullopt},
      {"no account", true, FakeStreamPacing::CloseAtOnce, false,
       CoreError::LiveAccountGuard{"unknown", std::nullopt}},
      {"no account allowed", true, FakeStreamPacing::CloseAtOnce, true, std::nullopt},
  };
  StoreLogin("demo", "demo-password");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options({Account("A1", c.paper)}, "A1");
    // Here options.pacing is set for every connection, unlike stream_pacing, which lists the
    // connections one by one.
    options.pacing = c.pacing;
    FakeDxTrade server(options);
    auto session = Connect(server, std::nullopt, c.allow_live);
    if (c.want) {
      ASSERT_FALSE(session.ok());
      EXPECT_EQ(session.error(), *c.want);
    } else {
      EXPECT_TRUE(session.ok()) << session.error().message();
    }
    // Without a synchronised account there is nothing to select.
    EXPECT_EQ(server.server().requests_to("/api/accounts/switch").size(),
              c.pacing == FakeStreamPacing::CloseAtOnce ? 0u : 1u);
  }
}

TEST_F(ConnectDxTradeTest, LoginFailures) {
  FakeDxTrade server(Options({Account("A1", true)}, "A1"));
  StoreLogin("demo", "wrong");
  // The fake refuses this password. Its answer reaches the error re-printed as JSON with two-space
  // indentation.
  auto refused = Connect(server, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            login_error("Login failed: {\n  \"loginInfoTO\": {\n    \"message\": \"Invalid "
                        "username or password\",\n    \"successful\": false\n  }\n}"));
  // A refused login never opens a stream.
  EXPECT_EQ(server.stream_connections(), 0);

  StoreLogin("demo", "demo-password");
  server.server().answer_once(
      "/api/auth/login", testing::FakeAnswer::json(R"({"loginInfoTO":{"successful":"true"}})"));
  auto text_true = Connect(server, std::nullopt);
  ASSERT_FALSE(text_true.ok());
  EXPECT_EQ(
      text_true.error(),
      login_error("Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": \"true\"\n  }\n}"));
  EXPECT_EQ(server.stream_connections(), 0);

  server.server().answer_once("/api/auth/login", testing::FakeAnswer::text(200, "<html>"));
  auto not_json = Connect(server, std::nullopt);
  ASSERT_FALSE(not_json.ok());
  // A login answer that is not JSON becomes an I/O error, not a login error.
  EXPECT_EQ(not_json.error().message().rfind("IO error: Failed to read JSON: ", 0), 0u)
      << not_json.error().message();

  server.server().answer_once("/", testing::FakeAnswer::text(500, "down"));
  auto page = Connect(server, std::nullopt);
  ASSERT_FALSE(page.ok());
  // A failing status of the page fetch becomes an HTTP error carrying the status, the URL and the
  // body.
  EXPECT_EQ(page.error().message(), "HTTP error: HTTP 500 from " + server.base_url() + "/: down");
}

TEST_F(ConnectDxTradeTest, AMissingLoginIsAConfigError) {
  FakeDxTrade server(Options({Account("A1", true)}, "A1"));
  auto none = Connect(server, std::nullopt);
  ASSERT_FALSE(none.ok());
  ASSERT_TRUE(none.error().is<CoreError::Config>());
  // The username is read first: with neither entry stored, the error names the username.
  EXPECT_EQ(none.error().message().rfind("config error: Failed to load username from keyring: ", 0),
            0u);
  ASSERT_TRUE(store_.set_secret(kCredentialService, kUsernameEntry, "demo").ok());
  auto no_password = Connect(server, std::nullopt);
  ASSERT_FALSE(no_password.ok());
  EXPECT_EQ(no_password.error().message().rfind(
                "config error: Failed to load password from keyring: ", 0),
            0u);
  // Missing credentials stop the connect before any request reaches the fake.
  EXPECT_TRUE(server.server().requests().empty());
}

TEST(CsrfTokenTest, TakesTheFirstContentAfterTheName) {
  struct Case {
    const char* name;
    const char* page;
    const char* want;
  };
  // extract_csrf_token takes the first content value after name="csrf". A content before the name
  // is skipped, and the match on the name is case-sensitive. A missing name, content or closing
  // quote gives "".
  const Case cases[] = {
      {"usual tag", R"(<meta name="csrf" content="tok-1">)", "tok-1"},
      {"content before name", R"(<meta content="a" name="csrf"><meta content="b">)", "b"},
      {"no content after the name", R"(<meta content="a" name="csrf">)", ""},
      {"no name", R"(<meta name="other" content="x">)", ""},
      {"unclosed value", R"(<meta name="csrf" content="x)", ""},
      {"name is case-sensitive", R"(<meta NAME="csrf" content="x">)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_csrf_token(c.page), c.want);
  }
}

TEST(LoginBodyTest, PasswordFirstAsCompactJson) {
  // The quote in the username is escaped, and the space in the password is kept as it is.
  EXPECT_EQ(login_body("u\"1", "p w"), R"({"password":"p w","username":"u\"1"})");
}

}  // namespace
}  // namespace tidedesk::dxtrade
