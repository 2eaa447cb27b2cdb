/*
 * Exercises IbkrBroker's operations end to end. A fixture starts a FakeTwsServer from a script,
 * connects a real tws::Client to it and wraps that in a broker for account DU111 with a cleared
 * shutdown flag. Each test calls broker methods and checks both the returned text or error and the
 * requests the fake recorded, using wait_for where a request may arrive later. Some tests call
 * Connect more than once to swap in a new script, and some disconnect first to see which
 * operations still work without a client.
 */
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/ibkr/ibkr_broker.h"
#include "core/ibkr/tws/client.h"
#include "testing/fake_tws_server.h"

namespace tidedesk::ibkr {
namespace {

using namespace std::chrono_literals;
using testing::FakeTwsScript;
using testing::FakeTwsServer;

// A broker record on a real client connected to a fake TWS.
class IbkrOperationsTest : public ::testing::Test {
 protected:
  // Calling it again replaces both server and broker, so each call starts from a fresh script and
  // connection; ASSERT_TRUE only returns from this helper, so a failed connection leaves broker_
  // unchanged.
  void Connect(FakeTwsScript script = {}) {
    server_ = std::make_unique<FakeTwsServer>(std::move(script));
    auto client = tws::Client::connect(server_->address(), 3);
    ASSERT_TRUE(client.ok()) << client.error().text;
    // The shutdown flag is shared through a pointer; disconnect sets it and the tests read it back
    // through shutdown().
    broker_ = std::make_shared<IbkrBroker>(std::make_shared<std::atomic<bool>>(false),
                                           std::move(client).value(), "DU111");
  }

  // Every order is for 3 shares of AAPL with no position effect or instrument id, so only side,
  // type, limit and time-in-force vary.
  Result<std::string> Place(const std::string& side, const std::string& type,
                            std::optional<double> limit, const std::string& tif) {
    return broker_->place_order("AAPL", side, type, 3, limit, tif, std::nullopt, std::nullopt);
  }

  std::unique_ptr<FakeTwsServer> server_;
  std::shared_ptr<IbkrBroker> broker_;
};

// Two handles point to the same client, and releasing both does not drop it because the broker
// keeps its own. A second disconnect only sets the flag again and reports the client already gone,
// and every later client() call fails with the same message.
TEST_F(IbkrOperationsTest, ClientHandlesShareOneClientUntilDisconnect) {
  Connect();
  auto a = broker_->client();
  auto b = broker_->client();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a.value().get(), b.value().get());
  a.value().reset();
  b.value().reset();
  EXPECT_TRUE(broker_->client().ok());

  ::testing::internal::CaptureStderr();
  broker_->disconnect();
  broker_->disconnect();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ibkr] disconnect: setting shutdown flag\n"
            "[ibkr] disconnect: client dropped, subscriptions will unblock\n"
            "[ibkr] disconnect: setting shutdown flag\n"
            "[ibkr] disconnect: client already gone\n");
  EXPECT_TRUE(broker_->shutdown()->load());
  for (int i = 0; i < 2; ++i) {
    auto gone = broker_->client();
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().message(), "config error: IBKR client disconnected");
  }
}

// Everything that needs a client fails with the one disconnected message, while operations that
// never fetch one still answer; the reversed range 5 to -5 is accepted because the history request
// does nothing.
TEST_F(IbkrOperationsTest, OperationsAfterDisconnect) {
  Connect();
  broker_->disconnect();
  const std::string gone = "config error: IBKR client disconnected";
  EXPECT_EQ(Place("BUY", "MARKET", std::nullopt, "DAY").error().message(), gone);
  EXPECT_EQ(broker_->cancel_order("DU111", "12").error().message(), gone);
  EXPECT_EQ(broker_->search_symbols("AA").error().message(), gone);
  EXPECT_EQ(broker_->instrument_details("AAPL").error().message(), gone);
  EXPECT_EQ(broker_->fetch_positions().error().message(), gone);
  EXPECT_EQ(broker_->fetch_orders().error().message(), gone);
  // These still run without a client.
  EXPECT_EQ(broker_->close_position("P1", "AAPL").error().message(),
            "config error: Use close_symbol_position for AAPL instead");
  EXPECT_TRUE(broker_->switch_account("anything").ok());
  EXPECT_EQ(broker_->account_id(), "anything");
  EXPECT_TRUE(broker_->subscribe_market_data({"AAPL"}).ok());
  EXPECT_TRUE(broker_->request_order_history(5, -5).ok());
  EXPECT_EQ(broker_->broker_name(), "ibkr");
  // An order refused for its own reasons says so even without a client.
  EXPECT_EQ(Place("BUY", "LIMIT", std::nullopt, "DAY").error().message(),
            "config error: Limit price required for LIMIT orders");
}

// The fake hands out 40 as the first valid id, so the six cases must get ids 40 to 45 in order.
// Switching to DU222 first shows each order carries the account selected at send time, not the one
// given at connect.
TEST_F(IbkrOperationsTest, PlaceOrderSendsAStockOrder) {
  FakeTwsScript script;
  script.next_valid_id = 40;
  Connect(script);
  struct Case {
    const char* side;
    const char* type;
    std::optional<double> limit;
    const char* tif;
    const char* want_action;
    const char* want_type;
    double want_limit;
    const char* want_tif;
  };
  // The table pins the mapping rules: only exact BUY buys, a limit given with MARKET is dropped
  // and stays tws::kUnsetDouble, and GTD, lowercase gtc and the empty string all become DAY.
  const Case cases[] = {
      {"BUY", "MARKET", std::nullopt, "DAY", "BUY", "MKT", tws::kUnsetDouble, "DAY"},
      {"sell", "LIMIT", 101.25, "GTC", "SELL", "LMT", 101.25, "GTC"},
      {"Sell", "MARKET", 99.0, "IOC", "SELL", "MKT", tws::kUnsetDouble, "IOC"},
      {"SHORT", "MARKET", std::nullopt, "GTD", "SELL", "MKT", tws::kUnsetDouble, "DAY"},
      {"buy", "MARKET", std::nullopt, "gtc", "SELL", "MKT", tws::kUnsetDouble, "DAY"},
      {"BUY", "LIMIT", 5.0, "", "BUY", "LMT", 5.0, "DAY"},
  };
  ASSERT_TRUE(broker_->switch_account("DU222").ok());
  int32_t want_id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.side) + " " + c.type + " " + c.tif);
    auto placed = Place(c.side, c.type, c.limit, c.tif);
    ASSERT_TRUE(placed.ok()) << placed.error().message();
    EXPECT_EQ(placed.value(), "Order " + std::to_string(want_id) + " submitted");
    // Waits until want_id - 39 PlaceOrder requests have arrived; the third case, id 42, waits for
    // 3, then checks the newest one.
    ASSERT_TRUE(server_->wait_for<tws::PlaceOrder>(static_cast<std::size_t>(want_id - 39)));
    tws::PlaceOrder sent = server_->requests_of<tws::PlaceOrder>().back();
    EXPECT_EQ(sent.order_id, want_id);
    EXPECT_EQ(sent.contract.symbol, "AAPL");
    EXPECT_EQ(sent.contract.sec_type, "STK");
    EXPECT_EQ(sent.contract.exchange, "SMART");
    EXPECT_EQ(sent.contract.currency, "USD");
    EXPECT_EQ(sent.order.action, c.want_action);
    EXPECT_EQ(sent.order.total_quantity, 3);
    EXPECT_EQ(sent.order.order_type, c.want_type);
    EXPECT_EQ(sent.order.lmt_price, c.want_limit);
    EXPECT_EQ(sent.order.tif, c.want_tif);
    EXPECT_EQ(sent.order.account, "DU222");
    ++want_id;
  }
}

// Type names are case-sensitive, so market is refused like STOP; none of the refusals reaches the
// server.
TEST_F(IbkrOperationsTest, PlaceOrderRefusesBeforeSending) {
  Connect();
  EXPECT_EQ(Place("BUY", "market", std::nullopt, "DAY").error().message(),
            "config error: Unsupported order type: market");
  EXPECT_EQ(Place("BUY", "STOP", 3.0, "DAY").error().message(),
            "config error: Unsupported order type: STOP");
  EXPECT_EQ(Place("BUY", "LIMIT", std::nullopt, "DAY").error().message(),
            "config error: Limit price required for LIMIT orders");
  EXPECT_TRUE(server_->requests_of<tws::PlaceOrder>().empty());
}

// A leading plus sign is accepted, and the id goes out as 12 with an empty manual cancel time.
TEST_F(IbkrOperationsTest, CancelOrderParsesTheIdAndWaits) {
  Connect();
  auto cancelled = broker_->cancel_order("ignored", "+12");
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().message();
  EXPECT_EQ(cancelled.value(), "Order 12 cancelled");
  auto sent = server_->requests_of<tws::CancelOrder>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].order_id, 12);
  EXPECT_EQ(sent[0].manual_order_cancel_time, "");

  // Leading spaces, trailing letters, the empty string, a value just past the 32-bit signed range,
  // a decimal and a lone minus are all refused before sending, so the request count stays at one.
  for (const char* bad : {" 12", "1a", "", "2147483648", "12.0", "-"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(broker_->cancel_order("DU111", bad).error().message(),
              std::string("config error: Invalid order ID: ") + bad);
  }
  EXPECT_EQ(server_->requests_of<tws::CancelOrder>().size(), 1u);
}

// With no cancelled status scripted only a notice comes back, so the wait ends only when the
// stream closes; the second thread closes every connection once the cancel request is seen.
// cancel_order still reports success, and -7 shows negative ids pass parsing.
TEST_F(IbkrOperationsTest, CancelOrderReturnsWhenTheStreamEnds) {
  FakeTwsScript script;
  script.cancel_status = "";  // only a notice comes back
  Connect(script);
  std::thread closer([&] {
    server_->wait_for<tws::CancelOrder>(1);
    server_->close_connections();
  });
  auto cancelled = broker_->cancel_order("DU111", "-7");
  closer.join();
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled.value(), "Order -7 cancelled");
}

// The first description keeps its text and maps STK to Stock; the second has an empty description,
// which comes back unset, and the unknown type XYZ shows as Other("XYZ"). The search pattern is
// sent unchanged.
TEST_F(IbkrOperationsTest, SearchSymbolsMapsDescriptions) {
  FakeTwsScript script;
  tws::ContractDescription with_text;
  with_text.contract.con_id = 265598;
  with_text.contract.symbol = "AAPL";
  with_text.contract.sec_type = "STK";
  with_text.contract.description = "APPLE INC";
  tws::ContractDescription bare;
  bare.contract.con_id = 12;
  bare.contract.symbol = "AAPL.X";
  bare.contract.sec_type = "XYZ";
  script.symbol_samples = {with_text, bare};
  Connect(script);
  auto found = broker_->search_symbols("AAP");
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ(found.value()[0], (SymbolMatch{"265598", "AAPL", "APPLE INC", "Stock"}));
  EXPECT_EQ(found.value()[1], (SymbolMatch{"12", "AAPL.X", std::nullopt, "Other(\"XYZ\")"}));
  auto sent = server_->requests_of<tws::ReqMatchingSymbols>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].pattern, "AAP");
}

// A scripted error notice surfaces behind a fixed prefix, checked with rfind at position 0 so the
// rest of the text is free. The second connection reports server version 107, and the client's
// refusal text is passed through whole.
TEST_F(IbkrOperationsTest, SearchSymbolsFailures) {
  FakeTwsScript script;
  script.symbol_search_error = tws::Notice{0, 200, "No security definition", "", 0};
  Connect(script);
  auto failed = broker_->search_symbols("ZZZ");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("config error: Symbol search failed: ", 0), 0u);

  FakeTwsScript old;
  old.server_version = 107;
  Connect(old);
  failed = broker_->search_symbols("AA");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "config error: Symbol search failed: server version 107 is too old for matching "
            "symbols (needs 108)");
}

// Two contracts come back and only the first is mapped: its empty contract description makes the
// long name the description, the multiplier text 100 becomes the number 100, and the hours entries
// are joined with "; ".
TEST_F(IbkrOperationsTest, InstrumentDetailsMapsTheFirstContract) {
  FakeTwsScript script;
  tws::ContractDetails first;
  first.contract.con_id = 265598;
  first.contract.symbol = "AAPL";
  first.contract.sec_type = "STK";
  first.contract.currency = "USD";
  first.contract.multiplier = "100";
  first.long_name = "APPLE INC";
  first.min_tick = 0.01;
  first.trading_hours = "20260115:0400-20260115:2000;20260116:CLOSED";
  tws::ContractDetails second = first;
  second.contract.con_id = 1;
  script.contract_details = {first, second};
  Connect(script);
  auto details = broker_->instrument_details("AAPL");
  ASSERT_TRUE(details.ok()) << details.error().message();
  Instrument want;
  want.id = "265598";
  want.symbol = "AAPL";
  want.description = "APPLE INC";
  want.type = "Stock";
  want.currency = "USD";
  want.priceIncrement = 0.01;
  want.multiplier = 100;
  want.tradingHours = "20260115:0400-20260115:2000; 20260116:CLOSED";
  EXPECT_EQ(details.value(), want);
  // Exactly one request goes out, for the SMART USD stock contract built from the symbol.
  auto sent = server_->requests_of<tws::ReqContractData>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].contract.symbol, "AAPL");
  EXPECT_EQ(sent[0].contract.sec_type, "STK");
  EXPECT_EQ(sent[0].contract.exchange, "SMART");
  EXPECT_EQ(sent[0].contract.currency, "USD");
}

// A contract with zero tick, no multiplier, no hours and no description maps to unset fields and
// an empty description. An empty script returns no contracts, which becomes the no-contract error,
// and an error notice becomes the prefixed failure.
TEST_F(IbkrOperationsTest, InstrumentDetailsEdges) {
  FakeTwsScript script;
  tws::ContractDetails bare;
  bare.contract.symbol = "ZZ";
  bare.contract.sec_type = "STK";
  bare.min_tick = 0;
  script.contract_details = {bare};
  Connect(script);
  auto details = broker_->instrument_details("ZZ");
  ASSERT_TRUE(details.ok()) << details.error().message();
  EXPECT_FALSE(details->priceIncrement.has_value());
  EXPECT_FALSE(details->multiplier.has_value());
  EXPECT_FALSE(details->tradingHours.has_value());
  EXPECT_EQ(details->description, "");

  FakeTwsScript none;
  Connect(none);
  EXPECT_EQ(broker_->instrument_details("NOPE").error().message(),
            "config error: No contract found for NOPE");

  FakeTwsScript failing;
  failing.contract_details_error = tws::Notice{0, 200, "No security definition", "", 0};
  Connect(failing);
  auto failed = broker_->instrument_details("NOPE");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("config error: Contract details failed: ", 0), 0u);
}

// Positions follow the selected account: DU111 sees AAPL, and after switching to DU222 the same
// fetch sees MSFT. Orders are not filtered, so the DU333 order comes back anyway.
TEST_F(IbkrOperationsTest, FetchPositionsAndOrdersUseTheSelectedAccount) {
  FakeTwsScript script;
  script.positions = {testing::position_row("DU111", "AAPL", 1, 2, 10),
                      testing::position_row("DU222", "MSFT", 1, 2, 10)};
  tws::OpenOrder open;
  open.order_id = 9;
  open.contract.symbol = "IBM";
  open.order.account = "DU333";
  open.order.order_type = "MKT";
  script.open_orders = {open};
  Connect(script);
  auto positions = broker_->fetch_positions();
  ASSERT_TRUE(positions.ok());
  ASSERT_EQ(positions->size(), 1u);
  EXPECT_EQ(positions.value()[0].symbol, "AAPL");
  ASSERT_TRUE(broker_->switch_account("DU222").ok());
  positions = broker_->fetch_positions();
  ASSERT_TRUE(positions.ok());
  ASSERT_EQ(positions->size(), 1u);
  EXPECT_EQ(positions.value()[0].symbol, "MSFT");
  auto orders = broker_->fetch_orders();
  ASSERT_TRUE(orders.ok());
  ASSERT_EQ(orders->size(), 1u);
  EXPECT_EQ(orders.value()[0].account, "DU333");
}

}  // namespace
}  // namespace tidedesk::ibkr
