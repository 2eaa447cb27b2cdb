/*
 * Checks the IBKR mapping layer from two sides. One side is pure conversion: account codes, TWS
 * status, order-type, time-in-force and security-type texts, and TWS open-order records become the
 * app's Account and Order values. The other side runs request_account_summary, request_positions
 * and fetch_open_orders against a FakeTwsServer. The pure tests build TWS structs by hand and
 * compare whole results. The server tests script the rows the fake sends, connect a fresh
 * tws::Client per case through ConnectTo, and then also inspect which requests and cancellations
 * the fake recorded; SCOPED_TRACE names the failing case in each table loop.
 */
#include "core/ibkr/mapping.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "core/ibkr/tws/client.h"
#include "testing/fake_tws_server.h"

namespace tidedesk::ibkr {
namespace {

TEST(IbkrMappingTest, AccountFromCode) {
  // Only codes beginning with the exact uppercase prefix DU count as paper accounts; the id and
  // account code both echo the input, currency is fixed to USD and the optional fields stay empty.
  Account paper = account_from_code("DU123");
  EXPECT_EQ(paper.id, "DU123");
  EXPECT_EQ(paper.account_code, "DU123");
  EXPECT_EQ(paper.currency, "USD");
  EXPECT_EQ(paper.paper_money, true);
  EXPECT_FALSE(paper.cash_type.has_value());
  EXPECT_FALSE(paper.trade_asset_types.has_value());
  // Each of these misses the exact DU prefix (wrong case, too short, empty, or the prefix not at
  // the start), so every one must come out as a live account with the id still echoed.
  for (const char* live : {"U123", "du123", "D", "", "XDU1", "Du12"}) {
    SCOPED_TRACE(live);
    Account account = account_from_code(live);
    EXPECT_EQ(account.id, live);
    EXPECT_EQ(account.paper_money, false);
  }
}

// One table covers four converters with different fallbacks for unknown text: status_from_ib
// uppercases it (submitted gives SUBMITTED), order_type_from_ib passes it through unchanged,
// tif_from_ib turns it into DAY, and security_type_text wraps it as Other("..."); matching is
// case-sensitive in all four.
TEST(IbkrMappingTest, TextTables) {
  struct Case {
    // Every converter shares the signature string(string_view), so one plain function pointer
    // field can hold any of them.
    std::string (*fn)(std::string_view);
    const char* in;
    const char* want;
  };
  // Several TWS statuses collapse to one app status: ApiPending, PendingSubmit and PreSubmitted
  // all read PENDING, and both cancel forms read CANCELLED; of the time-in-force codes listed,
  // only GTC, IOC, GTD and DAY keep their text.
  const Case cases[] = {
      {status_from_ib, "ApiPending", "PENDING"},
      {status_from_ib, "PendingSubmit", "PENDING"},
      {status_from_ib, "PreSubmitted", "PENDING"},
      {status_from_ib, "Submitted", "WORKING"},
      {status_from_ib, "Filled", "FILLED"},
      {status_from_ib, "Cancelled", "CANCELLED"},
      {status_from_ib, "ApiCancelled", "CANCELLED"},
      {status_from_ib, "Inactive", "REJECTED"},
      {status_from_ib, "PendingCancel", "PENDINGCANCEL"},
      {status_from_ib, "submitted", "SUBMITTED"},
      {status_from_ib, "", ""},
      {order_type_from_ib, "MKT", "MARKET"},
      {order_type_from_ib, "LMT", "LIMIT"},
      {order_type_from_ib, "STP", "STOP"},
      {order_type_from_ib, "STP LMT", "STOP_LIMIT"},
      {order_type_from_ib, "TRAIL", "TRAIL"},
      {order_type_from_ib, "lmt", "lmt"},
      {order_type_from_ib, "", ""},
      {tif_from_ib, "GTC", "GTC"},
      {tif_from_ib, "IOC", "IOC"},
      {tif_from_ib, "GTD", "GTD"},
      {tif_from_ib, "DAY", "DAY"},
      {tif_from_ib, "OPG", "DAY"},
      {tif_from_ib, "FOK", "DAY"},
      {tif_from_ib, "DTC", "DAY"},
      {tif_from_ib, "AUC", "DAY"},
      {tif_from_ib, "gtc", "DAY"},
      {security_type_text, "STK", "Stock"},
      {security_type_text, "FOP", "FuturesOption"},
      {security_type_text, "CASH", "ForexPair"},
      {security_type_text, "FUND", "MutualFund"},
      {security_type_text, "CFD", "CFD"},
      {security_type_text, "XYZ", "Other(\"XYZ\")"},
      {security_type_text, "stk", "Other(\"stk\")"},
      {security_type_text, "", "Other(\"\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.fn(c.in), c.want);
  }
}

}  // namespace
}  // namespace tidedesk::ibkr

namespace tidedesk::ibkr {
namespace {

// Builds an open order whose action, type, time-in-force and status all need translation (SSHORT,
// STP LMT, FOK, PreSubmitted), so one whole-record comparison checks every table at once.
tws::OpenOrder SampleOpenOrder() {
  tws::OpenOrder open;
  open.order_id = 42;
  open.contract.symbol = "AAPL";
  open.order.account = "DU111";
  open.order.action = "SSHORT";
  open.order.total_quantity = 7;
  open.order.order_type = "STP LMT";
  open.order.lmt_price = 101.5;
  open.order.tif = "FOK";
  open.order_state.status = "PreSubmitted";
  return open;
}

// With no status record the order comes from the open order alone: the numeric id becomes both
// orderId and orderChainId, SSHORT reads as SELL, FOK falls back to DAY and fills both tif and
// timeInForce, and the fill fields must stay unset for the equality to hold.
TEST(IbkrMappingTest, OrderFromOpenOrderAlone) {
  Order want;
  want.account = "DU111";
  want.orderId = "42";
  want.orderChainId = "42";
  want.instrument = "AAPL";
  want.type = "STOP_LIMIT";
  want.side = "SELL";
  want.tif = "DAY";
  want.timeInForce = "DAY";
  want.status = "PENDING";
  want.quantity = 7;
  want.limitPrice = 101.5;
  EXPECT_EQ(order_from_ib(SampleOpenOrder(), nullptr), want);
}

// A status record supplies filled and remaining quantities and overrides the status; the average
// price is kept only when it is a positive number, so 0, -1 and NaN all leave averagePrice empty.
TEST(IbkrMappingTest, OrderTakesStatusRecordValues) {
  struct Case {
    const char* name;
    double avg_fill_price;
    std::optional<double> want_average;
  };
  const Case cases[] = {
      {"positive price", 100.25, 100.25},
      {"zero price", 0, std::nullopt},
      {"negative price", -1, std::nullopt},
      {"NaN price", std::nan(""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tws::OrderStatus status;
    status.order_id = 42;
    status.status = "Filled";
    status.filled = 3;
    status.remaining = 4;
    status.avg_fill_price = c.avg_fill_price;
    // The open order says PreSubmitted but the record says Filled, so expecting FILLED shows the
    // record taking precedence.
    Order order = order_from_ib(SampleOpenOrder(), &status);
    EXPECT_EQ(order.status, "FILLED");
    EXPECT_EQ(order.filledQuantity, 3);
    EXPECT_EQ(order.remainingQuantity, 4);
    EXPECT_EQ(order.averagePrice, c.want_average);
  }
}

// A default-built open order checks the empty cases: empty texts map to empty strings, the default
// id 0 prints as "0", and a limit equal to tws::kUnsetDouble leaves limitPrice unset rather than
// holding that marker.
TEST(IbkrMappingTest, OrderSideLimitAndEmptyTexts) {
  tws::OpenOrder open;
  open.order.action = "BUY";
  open.order.lmt_price = tws::kUnsetDouble;
  Order order = order_from_ib(open, nullptr);
  EXPECT_EQ(order.side, "BUY");
  EXPECT_EQ(order.account, "");
  EXPECT_EQ(order.type, "");
  EXPECT_EQ(order.status, "");
  EXPECT_EQ(order.orderId, "0");
  EXPECT_EQ(order.quantity, 0);
  EXPECT_FALSE(order.limitPrice.has_value());
  EXPECT_FALSE(order.legs.has_value());
  // Only the exact text BUY gives a buy side; SELL, SLONG, lowercase buy and the empty action all
  // land on SELL.
  for (const char* action : {"SELL", "SLONG", "buy", ""}) {
    SCOPED_TRACE(action);
    open.order.action = action;
    EXPECT_EQ(order_from_ib(open, nullptr).side, "SELL");
  }
  // A negative id is printed with its sign rather than refused.
  open.order_id = -5;
  EXPECT_EQ(order_from_ib(open, nullptr).orderId, "-5");
}

}  // namespace
}  // namespace tidedesk::ibkr

namespace tidedesk::ibkr {
namespace {

using testing::FakeTwsScript;
using testing::FakeTwsServer;
using testing::summary_row;

// The requests of the mapping against a fake TWS, each on its own connection.
std::shared_ptr<tws::Client> ConnectTo(const FakeTwsServer& server) {
  auto client = tws::Client::connect(server.address(), 9);
  EXPECT_TRUE(client.ok()) << client.error().text;
  // Returns nullptr on a failed connection so each test can stop with ASSERT_NE instead of
  // dereferencing an empty handle.
  return client.ok() ? std::move(client).value() : nullptr;
}

// Rows are matched to the account by exact code, so DU1110 is ignored for DU111. With no numeric
// row for the account the result is nullopt, while one numeric row, even of an unmapped tag such
// as Cushion, gives a record with every field unset. Leading or trailing spaces and thousands
// commas reject a value, while the exponent form 1e3 gives 1000.
TEST(IbkrAccountSummaryTest, GathersTheAccountsNumericRows) {
  AccountMetrics all_none;
  // ledger spells out the expected mapping: UnrealizedPnL to openPl, RealizedPnL to dayClosedPl,
  // EquityWithLoanValue to equity, InitMarginReq and MaintMarginReq to the two margins,
  // TotalCashValue to cashWithoutLoan and BuyingPower to stockBuyingPower.
  AccountMetrics ledger;
  ledger.openPl = 7;
  ledger.dayClosedPl = -2;
  ledger.netLiquidation = 1000;
  ledger.availableFunds = 10;
  ledger.equity = 1;
  ledger.initialMargin = 2;
  ledger.maintenanceMargin = 3;
  ledger.cashWithoutLoan = 4;
  ledger.stockBuyingPower = 5;
  struct Case {
    const char* name;
    std::vector<tws::AccountSummaryRow> rows;
    std::optional<AccountMetrics> want;
  };
  // In the last case UnrealizedPnL arrives as 3, then 7, then the text oops, and the result keeps
  // 7: a later numeric row replaces an earlier one and a non-numeric row replaces nothing.
  // SettledCash is numeric but feeds no field, so ledger sets only the nine mapped ones.
  const Case cases[] = {
      {"rows of other accounts only",
       {summary_row("DU999", "NetLiquidation", "5"), summary_row("DU1110", "NetLiquidation", "5")},
       std::nullopt},
      {"no numeric value",
       {summary_row("DU111", "AccountType", "INDIVIDUAL"),
        summary_row("DU111", "NetLiquidation", " 5"), summary_row("DU111", "AvailableFunds", "5 "),
        summary_row("DU111", "BuyingPower", "1,000")},
       std::nullopt},
      {"only an unmapped tag", {summary_row("DU111", "Cushion", "0.5")}, all_none},
      {"every mapped tag, last row wins",
       {summary_row("DU111", "UnrealizedPnL", "3", "BASE"),
        summary_row("DU111", "UnrealizedPnL", "7"), summary_row("DU111", "RealizedPnL", "-2"),
        summary_row("DU111", "NetLiquidation", "1e3"), summary_row("DU111", "AvailableFunds", "10"),
        summary_row("DU111", "EquityWithLoanValue", "1"),
        summary_row("DU111", "InitMarginReq", "2"), summary_row("DU111", "MaintMarginReq", "3"),
        summary_row("DU111", "TotalCashValue", "4"), summary_row("DU111", "BuyingPower", "5"),
        summary_row("DU111", "SettledCash", "6"), summary_row("DU111", "UnrealizedPnL", "oops")},
       ledger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTwsScript script;
    script.account_summary = c.rows;
    FakeTwsServer server(script);
    auto client = ConnectTo(server);
    ASSERT_NE(client, nullptr);
    auto got = request_account_summary(*client, "DU111");
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got.value(), c.want);
    // The subscription is cancelled once reading stops.
    EXPECT_TRUE(server.wait_for<tws::CancelAccountSummary>(1));
    // Each call sends exactly one subscription, for group All, and the cancel must reuse its
    // request id so that subscription is the one closed.
    auto sent = server.requests_of<tws::ReqAccountSummary>();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].group, "All");
    EXPECT_EQ(server.requests_of<tws::CancelAccountSummary>()[0].request_id, sent[0].request_id);
  }
}

// kAccountSummaryTags must equal these thirty tags joined with bare commas in exactly this order;
// the size assertion guards the expected list itself.
TEST(IbkrAccountSummaryTest, TagListIsTheThirtyTagsInOrder) {
  const std::vector<std::string> tags = {"AccountType",
                                         "NetLiquidation",
                                         "TotalCashValue",
                                         "SettledCash",
                                         "AccruedCash",
                                         "BuyingPower",
                                         "EquityWithLoanValue",
                                         "PreviousEquityWithLoanValue",
                                         "GrossPositionValue",
                                         "RegTEquity",
                                         "RegTMargin",
                                         "SMA",
                                         "InitMarginReq",
                                         "MaintMarginReq",
                                         "AvailableFunds",
                                         "ExcessLiquidity",
                                         "Cushion",
                                         "FullInitMarginReq",
                                         "FullMaintMarginReq",
                                         "FullAvailableFunds",
                                         "FullExcessLiquidity",
                                         "LookAheadNextChange",
                                         "LookAheadInitMarginReq",
                                         "LookAheadMaintMarginReq",
                                         "LookAheadAvailableFunds",
                                         "LookAheadExcessLiquidity",
                                         "HighestSeverity",
                                         "DayTradesRemaining",
                                         "Leverage",
                                         "$LEDGER:ALL"};
  ASSERT_EQ(tags.size(), 30u);
  std::string joined;
  // The first tag gets no leading comma because joined is still empty; tags A, B and C give A,B,C.
  for (const std::string& tag : tags)
    joined += (joined.empty() ? "" : ",") + tag;
  EXPECT_EQ(std::string(kAccountSummaryTags), joined);
}

// Only rows of DU111 with a nonzero quantity survive, in arrival order; 0.0 and -0.0 both compare
// equal to zero and are dropped, while NaN compares unequal to zero and is kept.
TEST(IbkrPositionsTest, KeepsNonZeroPositionsOfTheAccount) {
  auto row = [](const char* account, const char* symbol, int32_t con_id, double position) {
    return testing::position_row(account, symbol, con_id, position, 1.5);
  };
  FakeTwsScript script;
  script.positions = {row("DU111", "AAPL", 1, -100),    row("DU111", "ZERO", 2, 0.0),
                      row("DU111", "NEGZERO", 3, -0.0), row("DU222", "MSFT", 4, 5),
                      row("DU111", "NEG", -17, 2),      row("DU111", "NAN", 5, std::nan(""))};
  FakeTwsServer server(script);
  auto client = ConnectTo(server);
  ASSERT_NE(client, nullptr);
  auto got = request_positions(*client, "DU111");
  ASSERT_TRUE(got.ok()) << got.error().text;
  const std::vector<Position>& positions = got.value();
  ASSERT_EQ(positions.size(), 3u);
  // uid joins account and contract id with a dash, and cost is the absolute quantity times the
  // average cost: -100 at 1.5 gives 150, not -150.
  EXPECT_EQ(positions[0].uid, "DU111-1");
  EXPECT_EQ(positions[0].quantity, -100);
  EXPECT_EQ(positions[0].cost, 150);
  EXPECT_EQ(positions[0].costBasis, 1.5);
  // A negative contract id is kept as is, giving the double dash in DU111--17; positionKey pairs
  // the contract id text with the symbol.
  EXPECT_EQ(positions[1].uid, "DU111--17");
  EXPECT_EQ(positions[1].positionKey, (PositionKey{"-17", "NEG"}));
  EXPECT_TRUE(std::isnan(*positions[2].quantity));
  EXPECT_TRUE(std::isnan(*positions[2].cost));
  // The positions subscription is cancelled after the list has been read.
  EXPECT_TRUE(server.wait_for<tws::CancelPositions>(1));
}

// Statuses that arrive before their open order are held and applied when it comes, the last one
// winning, so order 1 ends FILLED with filled quantity 1. Order 2's Cancelled status arrives after
// its open order, and the expected WORKING with no filled quantity shows a late status is not
// applied. The notice is passed over, and orders of every account are returned.
TEST(IbkrOpenOrdersTest, UsesStatusesThatArrivedBefore) {
  auto open = [](int32_t id, const char* account) {
    return testing::limit_open_order(id, account, "AAPL", 5, 3);
  };
  auto status = [](int32_t id, const char* text) {
    tws::OrderStatus s;
    s.order_id = id;
    s.status = text;
    s.filled = 1;
    s.remaining = 2;
    return s;
  };
  FakeTwsScript script;
  script.open_orders = {status(1, "PreSubmitted"), status(1, "Filled"),
                        open(1, "DU111"),          tws::Notice{2, 399, "warning", "", 0},
                        open(2, "DU222"),          status(2, "Cancelled")};
  FakeTwsServer server(script);
  auto client = ConnectTo(server);
  ASSERT_NE(client, nullptr);
  auto got = fetch_open_orders(*client);
  ASSERT_TRUE(got.ok()) << got.error().text;
  const std::vector<Order>& orders = got.value();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].status, "FILLED");
  EXPECT_EQ(orders[0].filledQuantity, 1);
  EXPECT_EQ(orders[1].account, "DU222");
  EXPECT_EQ(orders[1].status, "WORKING");
  EXPECT_FALSE(orders[1].filledQuantity.has_value());
  // Reading open orders must not send a positions cancellation.
  EXPECT_TRUE(server.requests_of<tws::CancelPositions>().empty());
}

}  // namespace
}  // namespace tidedesk::ibkr
