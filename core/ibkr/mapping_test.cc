#include "core/ibkr/mapping.h"

#include <cmath>

#include <gtest/gtest.h>

namespace tidedesk::ibkr {
namespace {

TEST(IbkrMappingTest, AccountFromCode) {
  Account paper = account_from_code("DU123");
  EXPECT_EQ(paper.id, "DU123");
  EXPECT_EQ(paper.account_code, "DU123");
  EXPECT_EQ(paper.currency, "USD");
  EXPECT_EQ(paper.paper_money, true);
  EXPECT_FALSE(paper.cash_type.has_value());
  EXPECT_FALSE(paper.trade_asset_types.has_value());
  for (const char* live : {"U123", "du123", "D", "", "XDU1", "Du12"}) {
    SCOPED_TRACE(live);
    Account account = account_from_code(live);
    EXPECT_EQ(account.id, live);
    EXPECT_EQ(account.paper_money, false);
  }
}

TEST(IbkrMappingTest, TextTables) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* in;
    const char* want;
  };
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
    Order order = order_from_ib(SampleOpenOrder(), &status);
    EXPECT_EQ(order.status, "FILLED");
    EXPECT_EQ(order.filledQuantity, 3);
    EXPECT_EQ(order.remainingQuantity, 4);
    EXPECT_EQ(order.averagePrice, c.want_average);
  }
}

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
  for (const char* action : {"SELL", "SLONG", "buy", ""}) {
    SCOPED_TRACE(action);
    open.order.action = action;
    EXPECT_EQ(order_from_ib(open, nullptr).side, "SELL");
  }
  open.order_id = -5;
  EXPECT_EQ(order_from_ib(open, nullptr).orderId, "-5");
}

}  // namespace
}  // namespace tidedesk::ibkr
