// Messages as servers of version 194 to 200 put them on the wire, written out field by field
// by hand. They check the decoders (and the encoders the fake server uses) against the wire
// itself rather than against this codec's own idea of a layout.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ibkr/tws/codec.h"
#include "core/ibkr/tws/messages.h"

namespace tidedesk::ibkr::tws {
namespace {

using Fields = std::vector<std::string>;

std::string body_of(const Fields& fields) {
  std::string body;
  for (const auto& f : fields) {
    body += f;
    body += '\0';
  }
  return body;
}

Fields joined(std::initializer_list<Fields> parts) {
  Fields out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// clang-format off: the tables keep one line per run of the layout.

// OPEN_ORDER of a limit order from id through commissionAndFeesCurrency (version 177 and
// later: no faProfile; delta-neutral order type "None" as servers send it, with its 8 fields).
const Fields kOpenOrderHead = {
    "5", "7",
    // contract: conId, symbol, secType, lastTradeDate, strike, right, multiplier, exchange,
    // currency, localSymbol, tradingClass
    "265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "AAPL", "NMS",
    // action, totalQuantity, orderType, lmtPrice, auxPrice, tif, ocaGroup, account, openClose,
    // origin, orderRef, clientId, permId, outsideRth, hidden, discretionaryAmt, goodAfterTime,
    // sharesAllocation
    "BUY", "10", "LMT", "185.5", "", "GTC", "", "DU111", "", "0", "ref-1", "2001", "123456789", "0",
    "0", "0", "", "",
    // faGroup, faMethod, faPercentage, modelCode, goodTillDate, rule80A, percentOffset,
    // settlingFirm, shortSaleSlot, designatedLocation, exemptCode, auctionStrategy
    "", "", "", "", "", "", "", "", "0", "", "-1", "0",
    // startingPrice, stockRefPrice, delta, stockRangeLower, stockRangeUpper, displaySize,
    // blockOrder, sweepToFill, allOrNone, minQty, ocaType, eTradeOnly, firmQuoteOnly,
    // nbboPriceCap, parentId, triggerMethod
    "", "", "", "", "", "", "0", "0", "0", "", "0", "0", "0", "", "0", "0",
    // volatility, volatilityType, deltaNeutralOrderType, deltaNeutralAuxPrice, then its conId,
    // settlingFirm, clearingAccount, clearingIntent, openClose, shortSale, shortSaleSlot,
    // designatedLocation
    "", "", "None", "", "0", "", "", "", "", "0", "0", "",
    // continuousUpdate, referencePriceType, trailStopPrice, trailingPercent, basisPoints,
    // basisPointsType, comboLegsDescrip, comboLegsCount, orderComboLegsCount,
    // smartComboRoutingParamsCount
    "0", "", "", "", "", "", "", "0", "0", "0",
    // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement, hedgeType,
    // optOutSmartRouting, clearingAccount, clearingIntent, notHeld, deltaNeutralContract,
    // algoStrategy, solicited, whatIf
    "", "", "", "", "0", "", "", "0", "0", "", "0", "0",
    // status, the nine margin texts, commission, minCommission, maxCommission,
    // commissionAndFeesCurrency
    "Submitted", "", "", "", "", "", "", "", "", "", "1.25", "", "", "USD"};

// From warningText through manualOrderIndicator (version 193 and later).
const Fields kOpenOrderTail = {
    // warningText, randomizeSize, randomizePrice, conditionsCount, adjustedOrderType,
    // triggerPrice, trailStopPrice, lmtPriceOffset, adjustedStopPrice, adjustedStopLimitPrice,
    // adjustedTrailingAmount, adjustableTrailingUnit
    "check margin", "0", "0", "0", "", "", "", "", "", "", "", "0",
    // soft-dollar tier name, value, display name; cashQty, dontUseAutoPriceForHedge,
    // isOmsContainer, discretionaryUpToLimitPrice, usePriceMgmtAlgo, duration, postToAts,
    // autoCancelParent
    "", "", "", "", "0", "0", "0", "", "", "", "0",
    // minTradeQty, minCompeteSize, competeAgainstBestOffset, midOffsetAtWhole,
    // midOffsetAtHalf, customerAccount, professionalCustomer, bondAccruedInterest,
    // includeOvernight, extOperator, manualOrderIndicator
    "", "", "", "", "", "", "0", "", "0", "", ""};

// The order preview of version 195: marginCurrency, nine outside-RTH doubles, suggestedSize,
// rejectReason, accountsCount; `allocations` follow it.
Fields preview_block(const Fields& allocations, int count) {
  Fields out = {"USD",
                "1000",
                "",
                "2500.5",
                "10",
                "",
                "",
                "1010",
                "",
                "2510.5",
                "100",
                "",
                std::to_string(count)};
  out.insert(out.end(), allocations.begin(), allocations.end());
  return out;
}
// Per allocation: account, position, positionDesired, positionAfter, desiredAllocQty,
// allowedAllocQty, isMonetary.
const Fields kAllocationOne = {"DU111", "0", "10", "10", "10", "", "0"};
const Fields kAllocationTwo = {"DU222", "5", "", "15", "10", "10", "1"};
// clang-format on

OpenOrder expected_open_order() {
  OpenOrder m;
  m.order_id = 7;
  m.contract.con_id = 265598;
  m.contract.symbol = "AAPL";
  m.contract.sec_type = "STK";
  m.contract.exchange = "SMART";
  m.contract.currency = "USD";
  m.contract.local_symbol = "AAPL";
  m.contract.trading_class = "NMS";
  Order& o = m.order;
  o.order_id = 7;
  o.action = "BUY";
  o.total_quantity = 10;
  o.order_type = "LMT";
  o.lmt_price = 185.5;
  o.tif = "GTC";
  o.account = "DU111";
  o.order_ref = "ref-1";
  o.client_id = 2001;
  o.perm_id = 123456789;
  o.delta_neutral_order_type = "None";
  m.order_state.status = "Submitted";
  m.order_state.commission = 1.25;
  m.order_state.commission_currency = "USD";
  m.order_state.warning_text = "check margin";
  return m;
}

void expect_preview(OpenOrder& m, std::vector<OrderAllocation> allocations) {
  OrderState& st = m.order_state;
  st.margin_currency = "USD";
  st.init_margin_before_outside_rth = 1000;
  st.equity_with_loan_before_outside_rth = 2500.5;
  st.init_margin_change_outside_rth = 10;
  st.init_margin_after_outside_rth = 1010;
  st.equity_with_loan_after_outside_rth = 2510.5;
  st.suggested_size = 100;
  st.allocations = std::move(allocations);
}

const OrderAllocation kExpectedOne{"DU111", 0, 10, 10, 10, kUnsetDouble, false};
const OrderAllocation kExpectedTwo{"DU222", 5, kUnsetDouble, 15, 10, 10, true};

// A plain ORDER_STATUS (version 131 and later) that follows each fixture in its stream.
const Fields kNextStatus = {"3",         "7", "Submitted", "4",    "6", "185.25",
                            "123456789", "0", "185.25",    "2001", "",  "0"};

OrderStatus expected_next_status() {
  OrderStatus s;
  s.order_id = 7;
  s.status = "Submitted";
  s.filled = 4;
  s.remaining = 6;
  s.avg_fill_price = 185.25;
  s.perm_id = 123456789;
  s.last_fill_price = 185.25;
  s.client_id = 2001;
  return s;
}

struct IncomingFixture {
  const char* name;
  int sv;
  Fields fields;
  Incoming want;
};

std::vector<IncomingFixture> incoming_fixtures() {
  std::vector<IncomingFixture> out;
  {
    OpenOrder m = expected_open_order();
    expect_preview(m, {});
    out.push_back({"OPEN_ORDER at 195 without allocations", 195,
                   joined({kOpenOrderHead, preview_block({}, 0), kOpenOrderTail}), m});
  }
  {
    OpenOrder m = expected_open_order();
    expect_preview(m, {kExpectedOne});
    out.push_back({"OPEN_ORDER at 195 with one allocation", 195,
                   joined({kOpenOrderHead, preview_block(kAllocationOne, 1), kOpenOrderTail}), m});
  }
  {
    OpenOrder m = expected_open_order();
    expect_preview(m, {kExpectedOne, kExpectedTwo});
    out.push_back(
        {"OPEN_ORDER at 195 with two allocations", 195,
         joined({kOpenOrderHead, preview_block(joined({kAllocationOne, kAllocationTwo}), 2),
                 kOpenOrderTail}),
         m});
  }
  {
    OpenOrder m = expected_open_order();
    expect_preview(m, {kExpectedOne});
    m.order.submitter = "trader7";
    out.push_back(
        {"OPEN_ORDER at 198", 198,
         joined({kOpenOrderHead, preview_block(kAllocationOne, 1), kOpenOrderTail, {"trader7"}}),
         m});
  }
  {
    OpenOrder m = expected_open_order();
    expect_preview(m, {kExpectedOne, kExpectedTwo});
    m.order.submitter = "trader7";
    m.order.imbalance_only = true;
    out.push_back({"OPEN_ORDER at 200", 200,
                   joined({kOpenOrderHead,
                           preview_block(joined({kAllocationOne, kAllocationTwo}), 2),
                           kOpenOrderTail,
                           {"trader7", "1"}}),
                   m});
  }
  {
    ExecutionData m;
    m.request_id = -1;
    m.contract.con_id = 265598;
    m.contract.symbol = "AAPL";
    m.contract.sec_type = "STK";
    m.contract.exchange = "NASDAQ";
    m.contract.currency = "USD";
    m.contract.local_symbol = "AAPL";
    m.contract.trading_class = "NMS";
    Execution& e = m.execution;
    e.order_id = 7;
    e.exec_id = "0000e0d5.6583.01.01";
    e.time = "20260115 09:31:02 US/Eastern";
    e.acct_number = "DU111";
    e.exchange = "NASDAQ";
    e.side = "BOT";
    e.shares = 4;
    e.price = 185.25;
    e.perm_id = 123456789;
    e.client_id = 2001;
    e.cum_qty = 4;
    e.avg_price = 185.25;
    e.last_liquidity = 2;
    e.submitter = "trader7";
    out.push_back(
        {"EXECUTION_DATA at 198",
         198,
         {// reqId, orderId, the contract's 11 fields
          "11", "-1", "7", "265598", "AAPL", "STK", "", "0", "", "", "NASDAQ", "USD", "AAPL", "NMS",
          // execId, time, acctNumber, exchange, side, shares, price, permId,
          // clientId, liquidation, cumQty, avgPrice, orderRef, evRule, evMultiplier,
          // modelCode, lastLiquidity, pendingPriceRevision, submitter
          "0000e0d5.6583.01.01", "20260115 09:31:02 US/Eastern", "DU111", "NASDAQ", "BOT", "4",
          "185.25", "123456789", "2001", "0", "4", "185.25", "", "", "0", "", "2", "0", "trader7"},
         m});
  }
  // ERR_MSG from 194: id, errorCode, errorMsg, advancedOrderRejectJson, errorTime.
  out.push_back(
      {"ERR_MSG at 194",
       194,
       {"4", "-1", "2104", "Market data farm connection is OK:usfarm", "", "1768487400123"},
       Notice{-1, 2104, "Market data farm connection is OK:usfarm", "", 1768487400123}});
  out.push_back(
      {"ERR_MSG at 200",
       200,
       {"4", "7", "201", "Order rejected - reason:", "{\"rejectCode\":1}", "1768487400456"},
       Notice{7, 201, "Order rejected - reason:", "{\"rejectCode\":1}", 1768487400456}});
  return out;
}

TEST(TwsWireFixturesTest, ServerMessagesDecodeAndTheStreamGoesOn) {
  for (const auto& f : incoming_fixtures()) {
    SCOPED_TRACE(f.name);
    const std::string body = body_of(f.fields);
    FrameBuffer frames;
    frames.feed(frame_body(body) + frame_body(body_of(kNextStatus)));
    std::vector<Incoming> decoded;
    for (;;) {
      auto next = frames.next();
      ASSERT_TRUE(next.ok());
      if (!next.value())
        break;
      auto m = decode_incoming(*next.value(), f.sv);
      ASSERT_TRUE(m.ok()) << m.error().text;
      decoded.push_back(std::move(m.value()));
    }
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0], f.want);
    EXPECT_EQ(decoded[1], Incoming(expected_next_status()));
    // The fake server writes these messages with the encoder: it must put the same bytes on
    // the wire.
    EXPECT_EQ(encode_incoming(f.want, f.sv), body);
  }
}

// clang-format off
// PLACE_ORDER of a stock limit order as the connector sends it to a version 199 server.
const Fields kPlaceOrderAt199 = {
    "3", "42",
    // contract: conId, symbol, secType, lastTradeDate, strike, right, multiplier, exchange,
    // primaryExchange, currency, localSymbol, tradingClass, secIdType, secId
    "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "", "",
    // action, totalQuantity, orderType, lmtPrice, auxPrice, tif, ocaGroup, account, openClose,
    // origin, orderRef, transmit, parentId, blockOrder, sweepToFill, displaySize,
    // triggerMethod, outsideRth, hidden
    "SELL", "3", "LMT", "101.25", "", "GTC", "", "DU111", "", "0", "", "1", "0", "0", "0", "",
    "0", "0", "0",
    // sharesAllocation, discretionaryAmt, goodAfterTime, goodTillDate, faGroup, faMethod,
    // faPercentage, modelCode, shortSaleSlot, designatedLocation, exemptCode, ocaType, rule80A,
    // settlingFirm, allOrNone, minQty, percentOffset, eTradeOnly, firmQuoteOnly, nbboPriceCap
    "", "0", "", "", "", "", "", "", "0", "", "-1", "0", "", "", "0", "", "", "0", "0", "",
    // auctionStrategy, startingPrice, stockRefPrice, delta, stockRangeLower, stockRangeUpper,
    // overridePercentageConstraints, volatility, volatilityType, deltaNeutralOrderType,
    // deltaNeutralAuxPrice, continuousUpdate, referencePriceType, trailStopPrice,
    // trailingPercent
    "0", "", "", "", "", "", "0", "", "", "", "", "0", "", "", "",
    // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement, scaleTable,
    // activeStartTime, activeStopTime, hedgeType, optOutSmartRouting, clearingAccount,
    // clearingIntent, notHeld, deltaNeutralContract, algoStrategy, algoId, whatIf,
    // miscOptions, solicited, randomizeSize, randomizePrice, conditionsCount
    "", "", "", "", "", "", "", "0", "", "", "0", "0", "", "", "0", "", "0", "0", "0", "0",
    // adjustedOrderType, triggerPrice, lmtPriceOffset, adjustedStopPrice,
    // adjustedStopLimitPrice, adjustedTrailingAmount, adjustableTrailingUnit, extOperator,
    // soft-dollar tier name and value, cashQty
    "", "", "", "", "", "", "0", "", "", "", "",
    // mifid2DecisionMaker, mifid2DecisionAlgo, mifid2ExecutionTrader, mifid2ExecutionAlgo,
    // dontUseAutoPriceForHedge, isOmsContainer, discretionaryUpToLimitPrice,
    // usePriceMgmtAlgo, duration, postToAts, autoCancelParent, advancedErrorOverride,
    // manualOrderTime
    "", "", "", "", "0", "0", "0", "", "", "", "0", "", "",
    // customerAccount, professionalCustomer, includeOvernight, manualOrderIndicator,
    // imbalanceOnly
    "", "0", "0", "", "0"};
// clang-format on

TEST(TwsWireFixturesTest, PlaceOrderAt199EndsWithImbalanceOnly) {
  PlaceOrder place;
  place.order_id = 42;
  place.contract.symbol = "AAPL";
  place.contract.sec_type = "STK";
  place.contract.exchange = "SMART";
  place.contract.currency = "USD";
  place.order.order_id = 42;
  place.order.action = "SELL";
  place.order.total_quantity = 3;
  place.order.order_type = "LMT";
  place.order.lmt_price = 101.25;
  place.order.tif = "GTC";
  place.order.account = "DU111";
  const std::string body = body_of(kPlaceOrderAt199);
  EXPECT_EQ(encode_outgoing(place, 199), body);
  auto decoded = decode_outgoing(body, 199);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  EXPECT_EQ(decoded.value(), Outgoing(place));
  // Below 199 the flag is not sent at all.
  Fields at198(kPlaceOrderAt199.begin(), kPlaceOrderAt199.end() - 1);
  EXPECT_EQ(encode_outgoing(place, 198), body_of(at198));
}

}  // namespace
}  // namespace tidedesk::ibkr::tws
