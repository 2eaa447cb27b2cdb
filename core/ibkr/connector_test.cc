/*
 * Tests connect_ibkr against a scripted fake TWS server on loopback. Each test fills a
 * FakeTwsScript with the answers or misbehaviour it wants, starts a FakeTwsServer with it,
 * connects with short time limits, then checks the session's first account state and the requests
 * the server recorded. requests_of gives the decoded requests of one type and wait_for waits until
 * a number of them has arrived, so tests can see what went over the wire. connect_ibkr adds a
 * process-wide count to the client id, so client ids are only compared with each other, never with
 * a fixed value.
 */
#include "core/ibkr/connector.h"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/ibkr/ibkr_broker.h"
#include "core/ibkr/mapping.h"
#include "testing/fake_tws_server.h"
#include "testing/testing_support.h"

namespace tidedesk::ibkr {
namespace {

using namespace std::chrono_literals;
using testing::FakeTwsScript;
using testing::FakeTwsServer;
using testing::position_row;
using testing::summary_row;

// Builds an IBKR config aimed at the given gateway address, with the account settings left at
// their defaults; live accounts are refused unless a test sets allow_live.
Config IbkrConfig(const std::string& address) {
  Config config;
  config.broker.broker_type = BrokerType::Ibkr;
  config.broker.base_url = "https://unused.example";
  config.broker.gateway_address = address;
  return config;
}

// Shortens the client's limits so failing cases end within seconds; the 20 ms reconnect delay
// keeps the reset-retry cases quick.
tws::ClientOptions QuickOptions() {
  tws::ClientOptions options;
  options.handshake_timeout = 3s;
  options.answer_timeout = 2s;
  options.reconnect_delay = 20ms;
  return options;
}

// Gives the error text of a failed connect, or "<connected>", so a case that connects when it
// should fail shows up plainly in a text comparison or an assertion message.
std::string ErrorText(const Result<BrokerSession>& session) {
  if (session.ok())
    return "<connected>";
  return session.error().message();
}

// Two managed accounts with the second one configured: positions and summary rows are filtered to
// DU222, while open orders of both accounts are kept.
TEST(IbkrConnectTest, BuildsTheFirstSnapshot) {
  FakeTwsScript script;
  script.managed_accounts = "DU111,DU222";
  // Only the first row survives: the MSFT row belongs to DU111, and the IBM row has position 0,
  // which request_positions leaves out.
  script.positions = {position_row("DU222", "AAPL", 265598, -100, 1.5),
                      position_row("DU111", "MSFT", 272093, 3, 2),
                      position_row("DU222", "IBM", 8314, 0, 100)};
  script.open_orders = {testing::limit_open_order(4, "DU111", "MSFT"),
                        testing::limit_open_order(5, "DU222", "AAPL")};
  script.account_summary = {summary_row("DU222", "NetLiquidation", "1000.5"),
                            summary_row("DU222", "AvailableFunds", "900"),
                            summary_row("DU111", "EquityWithLoanValue", "1")};
  FakeTwsServer server(script);
  Config config = IbkrConfig(server.address());
  config.account.id = "DU222";

  auto session = connect_ibkr(config, QuickOptions());
  ASSERT_TRUE(session.ok()) << ErrorText(session);
  const AccountState& state = session->state;
  ASSERT_TRUE(state.current_account.has_value());
  Account want;
  want.id = "DU222";
  want.account_code = "DU222";
  want.currency = "USD";
  // paper_money is true because the code begins with "DU".
  want.paper_money = true;
  EXPECT_EQ(*state.current_account, want);
  ASSERT_EQ(state.accounts.size(), 2u);
  EXPECT_EQ(state.accounts[0].id, "DU111");
  EXPECT_EQ(state.accounts[1].id, "DU222");

  ASSERT_EQ(state.positions.size(), 1u);
  const Position& p = state.positions[0];
  EXPECT_EQ(p.uid, "DU222-265598");
  EXPECT_EQ(p.accountId, "DU222");
  EXPECT_EQ(p.positionKey, (PositionKey{"265598", "AAPL"}));
  EXPECT_EQ(p.symbol, "AAPL");
  EXPECT_EQ(p.quantity, -100);
  // cost is |quantity| × average cost: |-100| × 1.5 = 150, while costBasis keeps the 1.5.
  EXPECT_EQ(p.cost, 150);
  EXPECT_EQ(p.costBasis, 1.5);

  // Open orders of every account are kept.
  ASSERT_EQ(state.orders.size(), 2u);
  EXPECT_EQ(state.orders[0].account, "DU111");
  EXPECT_EQ(state.orders[1].orderId, "5");
  EXPECT_EQ(state.orders[1].type, "LIMIT");
  EXPECT_EQ(state.orders[1].tif, "GTC");
  EXPECT_EQ(state.orders[1].status, "WORKING");

  ASSERT_TRUE(state.metrics.has_value());
  EXPECT_EQ(state.metrics->netLiquidation, 1000.5);
  EXPECT_EQ(state.metrics->availableFunds, 900);
  // EquityWithLoanValue arrived only for DU111, so it stays absent for DU222 while the two DU222
  // tags are set.
  EXPECT_FALSE(state.metrics->equity.has_value());
  EXPECT_EQ(session->broker->broker_name(), "ibkr");

  // What went over the wire, in order, for the selected account.
  auto summaries = server.requests_of<tws::ReqAccountSummary>();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].group, "All");
  EXPECT_EQ(summaries[0].tags, std::string(kAccountSummaryTags));
  EXPECT_EQ(server.requests_of<tws::ReqPositions>().size(), 1u);
  EXPECT_EQ(server.requests_of<tws::ReqAllOpenOrders>().size(), 1u);
  // The P&L request and the summary cancel are checked through wait_for, which waits until the
  // server has recorded them before they are counted.
  ASSERT_TRUE(server.wait_for<tws::ReqPnl>(1));
  auto pnl = server.requests_of<tws::ReqPnl>();
  ASSERT_EQ(pnl.size(), 1u);
  EXPECT_EQ(pnl[0].account, "DU222");
  EXPECT_EQ(pnl[0].model_code, "");
  // The account-summary subscription is cancelled once its answer has been gathered.
  EXPECT_TRUE(server.wait_for<tws::CancelAccountSummary>(1));
  EXPECT_EQ(server.undecodable_requests(), 0);
}

// The configured id must match a managed account exactly, case included; in every other case the
// first listed account, DU111, is taken. One server serves all four connects.
TEST(IbkrConnectTest, ChoosesTheAccount) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
    const char* want;
  };
  const Case cases[] = {
      {"configured and listed", "DU222", "DU222"},
      {"configured but not listed", "U999", "DU111"},
      {"case differs", "du222", "DU111"},
      {"not configured", std::nullopt, "DU111"},
  };
  FakeTwsScript script;
  script.managed_accounts = "DU111,DU222";
  FakeTwsServer server(script);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = IbkrConfig(server.address());
    config.account.id = c.id;
    auto session = connect_ibkr(config, QuickOptions());
    ASSERT_TRUE(session.ok()) << ErrorText(session);
    EXPECT_EQ(session->state.current_account_id(), c.want);
    EXPECT_EQ(session->state.accounts.size(), 2u);
    // The script gives no positions, orders or summary rows, so every case has no metrics and
    // empty lists.
    EXPECT_FALSE(session->state.metrics.has_value());
    EXPECT_TRUE(session->state.positions.empty());
    EXPECT_TRUE(session->state.orders.empty());
  }
}

// U1234567 does not begin with "DU", so it is not paper money, and the guard refuses it while
// allow_live is false; the error carries the code and paperMoney false.
TEST(IbkrConnectTest, GuardRefusesLiveAccountsUnlessAllowed) {
  FakeTwsScript script;
  script.managed_accounts = "U1234567";
  FakeTwsServer server(script);
  Config config = IbkrConfig(server.address());
  auto refused = connect_ibkr(config, QuickOptions());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            CoreError(CoreError::LiveAccountGuard{"U1234567", std::optional<bool>(false)}));
  EXPECT_EQ(refused.error().message(),
            "live account guard: account U1234567 is not a paper account (paperMoney=Some(false)). "
            "Set allow_live = true to trade on live accounts.");
  // Refused before any data was asked for.
  EXPECT_TRUE(server.requests_of<tws::ReqPositions>().empty());

  // With allow_live set, the same live account connects and is selected.
  config.account.allow_live = true;
  auto allowed = connect_ibkr(config, QuickOptions());
  ASSERT_TRUE(allowed.ok()) << ErrorText(allowed);
  EXPECT_EQ(allowed->state.current_account_id(), "U1234567");
}

// The defaults are decided here, so no test needs to reach the default port to see them.
TEST(IbkrConnectTest, GatewayTargetFromTheSettings) {
  struct Case {
    const char* name;
    const char* broker_lines;
    GatewayTarget want;
  };
  const Case cases[] = {
      {"both absent", "", {"127.0.0.1:4002", 2001}},
      {"both given",
       "gateway_address = \"127.0.0.1:7497\"\nclient_id = 0\n",
       {"127.0.0.1:7497", 0}},
      {"address only", "gateway_address = \"gw.example:4001\"\n", {"gw.example:4001", 2001}},
      {"client id only", "client_id = -5\n", {"127.0.0.1:4002", -5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parses a real settings text, so the defaults are seen through the parser rather than through
    // struct fields left empty.
    auto config = parse_config(std::string("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"u\"\n") +
                               c.broker_lines);
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(gateway_target(config->broker), c.want);
  }
}

// With client_id 7, the first connect sends 7 plus whatever count earlier connects in this process
// left, so at least 7, and the second sends exactly one more.
TEST(IbkrConnectTest, EachConnectUsesTheNextClientId) {
  FakeTwsServer server;
  Config config = IbkrConfig(server.address());
  config.broker.client_id = 7;
  auto first = connect_ibkr(config, QuickOptions());
  auto second = connect_ibkr(config, QuickOptions());
  ASSERT_TRUE(first.ok()) << ErrorText(first);
  ASSERT_TRUE(second.ok()) << ErrorText(second);
  auto starts = server.requests_of<tws::StartApi>();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_GE(starts[0].client_id, 7);
  EXPECT_EQ(starts[1].client_id, starts[0].client_id + 1);
}

// Three failure shapes: a refused TCP connect ends with the short hint, and a handshake cut by a
// close or by a reset ends with the long rejection hint.
TEST(IbkrConnectTest, ConnectFailuresCarryTheirHint) {
  // A loopback port with nothing listening, so the TCP connect is refused.
  const std::string refused_address =
      "127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  auto refused = connect_ibkr(IbkrConfig(refused_address), QuickOptions());
  ASSERT_FALSE(refused.ok());
  const std::string text = refused.error().message();
  // rfind(prefix, 0) == 0 checks that the message begins with the prefix.
  EXPECT_EQ(text.rfind("config error: Failed to connect to TWS/Gateway at " + refused_address +
                           " (client_id=",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
  const std::string short_hint = " \u2014 is TWS/Gateway running and accepting API connections?";
  EXPECT_EQ(text.substr(text.size() - short_hint.size()), short_hint) << text;

  const std::string long_hint =
      " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
      "failed). Check that TWS is running and API connections are enabled.";
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset during handshake" : "closed during handshake");
    FakeTwsScript script;
    script.close_during_handshake = !reset;
    script.reset_during_handshake = reset;
    FakeTwsServer server(script);
    auto failed = connect_ibkr(IbkrConfig(server.address()), QuickOptions());
    ASSERT_FALSE(failed.ok());
    const std::string message = failed.error().message();
    ASSERT_GE(message.size(), long_hint.size());
    EXPECT_EQ(message.substr(message.size() - long_hint.size()), long_hint) << message;
  }
}

TEST(IbkrConnectTest, ErrorWithoutKnownTextHasNoHint) {
  // An address without a port is refused by the client with a text of its own.
  auto failed = connect_ibkr(IbkrConfig("127.0.0.1"), QuickOptions());
  ASSERT_FALSE(failed.ok());
  const std::string message = failed.error().message();
  // No hint means no em dash anywhere in the text.
  EXPECT_EQ(message.find("\u2014"), std::string::npos) << message;
  EXPECT_EQ(
      message.rfind("config error: Failed to connect to TWS/Gateway at 127.0.0.1 (client_id=", 0),
      0u)
      << message;
}

// Resets during the managed-accounts request are tried again: three resets still connect to DU111,
// and a fourth gives up with the reset named in the error text.
TEST(IbkrConnectTest, RetriesManagedAccountsAfterResets) {
  struct Case {
    int resets;
    bool connects;
  };
  for (Case c : {Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE(c.resets);
    FakeTwsScript script;
    script.reset_managed_accounts = c.resets;
    FakeTwsServer server(script);
    auto session = connect_ibkr(IbkrConfig(server.address()), QuickOptions());
    if (c.connects) {
      ASSERT_TRUE(session.ok()) << ErrorText(session);
      EXPECT_EQ(session->state.current_account_id(), "DU111");
    } else {
      ASSERT_FALSE(session.ok());
      const std::string message = session.error().message();
      EXPECT_EQ(message.rfind("config error: Failed to get managed accounts: ", 0), 0u) << message;
      EXPECT_NE(message.find("ConnectionReset"), std::string::npos) << message;
    }
  }
}

// Server version 126 is below the 127 that P&L needs. All three snapshot requests are still made
// first, and the failure comes only at the P&L stream, with no ReqPnl sent.
TEST(IbkrConnectTest, OldServerFailsAtThePnlStreamAfterTheSnapshot) {
  FakeTwsScript script;
  script.server_version = 126;
  FakeTwsServer server(script);
  auto session = connect_ibkr(IbkrConfig(server.address()), QuickOptions());
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().message(),
            "config error: Failed to start P&L stream: server version 126 is too old for profit "
            "and loss (needs 127)");
  EXPECT_EQ(server.requests_of<tws::ReqPositions>().size(), 1u);
  EXPECT_EQ(server.requests_of<tws::ReqAllOpenOrders>().size(), 1u);
  EXPECT_EQ(server.requests_of<tws::ReqAccountSummary>().size(), 1u);
  EXPECT_TRUE(server.requests_of<tws::ReqPnl>().empty());
}

// Each case breaks one answer and lowers answer_timeout to 100 ms, which shows in the error text;
// ",," gives only empty names, which count as no managed accounts.
TEST(IbkrConnectTest, FailsWhenAnAnswerStopsOrHasNoAccount) {
  struct Case {
    const char* name;
    std::function<void(FakeTwsScript&)> misbehave;
    const char* text;
  };
  const Case cases[] = {
      {"no managed accounts reply", [](FakeTwsScript& s) { s.never_answer_requests = true; },
       "config error: Failed to get managed accounts: TWS sent no answer to the managed accounts "
       "request within 100 ms"},
      {"only empty names", [](FakeTwsScript& s) { s.managed_accounts = ",,"; },
       "config error: No managed accounts returned by TWS"},
      {"positions never answered", [](FakeTwsScript& s) { s.positions_without_end = true; },
       "config error: TWS sent no answer to the positions request within 100 ms"},
      {"no open-order end", [](FakeTwsScript& s) { s.open_orders_without_end = true; },
       "config error: TWS sent no answer to the open orders request within 100 ms"},
      {"one summary row and no end",
       [](FakeTwsScript& s) {
         // A row arrives but the end never does; the row is not returned as a partial answer, and
         // the request fails.
         s.account_summary = {summary_row("DU111", "NetLiquidation", "100")};
         s.account_summary_without_end = true;
       },
       "config error: TWS sent no answer to the account summary request within 100 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTwsScript script;
    c.misbehave(script);
    FakeTwsServer server(script);
    auto options = QuickOptions();
    options.answer_timeout = 100ms;
    auto session = connect_ibkr(IbkrConfig(server.address()), options);
    EXPECT_EQ(ErrorText(session), c.text);
  }
}

// The session is dropped at the end of the block without its stream starter ever being called; the
// P&L subscription is still cancelled, with the same request id that opened it.
TEST(IbkrConnectTest, StarterNeverCalledReleasesTheSubscriptions) {
  FakeTwsServer server;
  {
    auto session = connect_ibkr(IbkrConfig(server.address()), QuickOptions());
    ASSERT_TRUE(session.ok()) << ErrorText(session);
  }
  // The P&L subscription is cancelled with its request id when the session goes.
  ASSERT_TRUE(server.wait_for<tws::CancelPnl>(1));
  EXPECT_EQ(server.requests_of<tws::CancelPnl>()[0].request_id,
            server.requests_of<tws::ReqPnl>()[0].request_id);
}

}  // namespace
}  // namespace tidedesk::ibkr
