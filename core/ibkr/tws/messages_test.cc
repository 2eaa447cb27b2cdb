/*
 * Tests the TWS message codec in both directions. Each sample incoming message and each outgoing
 * request is encoded and decoded at every server version from kMinServerVersion to
 * kMaxServerVersion. Re-encoding the decoded value must give the same bytes. Other tests fix exact
 * field lists for chosen versions and count how many fields OpenOrder gains per version. They also
 * decode bodies built by hand, including max-double prices, unknown ids and trailing extra fields.
 * Truncated or garbled bodies must fail as Protocol errors with exact texts. Sample values come
 * partly from the fake server's script.
 */
#include "core/ibkr/tws/messages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/fake_tws_server.h"

namespace tidedesk::ibkr::tws {
namespace {

using namespace std::string_literals;

// Every server version the client speaks.
std::vector<int> all_versions() {
  std::vector<int> out;
  // The bound is inclusive, giving 101 versions.
  for (int sv = kMinServerVersion; sv <= kMaxServerVersion; ++sv)
    out.push_back(sv);
  return out;
}

// Splits a body into its fields as strings. A failed split marks the test as failed and still
// returns what was read.
std::vector<std::string> fields_of(const std::string& body) {
  std::vector<std::string_view> views;
  EXPECT_TRUE(split_fields(body, views));
  return {views.begin(), views.end()};
}

// An open order that takes every data-dependent branch of the layout.
OpenOrder rich_open_order() {
  OpenOrder m;
  m.order_id = 12;
  m.order.order_id = 12;
  m.contract.con_id = 265598;
  m.contract.symbol = "AAPL";
  m.contract.sec_type = "STK";
  m.contract.exchange = "SMART";
  m.contract.currency = "USD";
  m.order.action = "SSHORT";
  m.order.total_quantity = 2.5;
  m.order.order_type = "PEG BENCH";
  m.order.lmt_price = 10.25;
  m.order.tif = "DAY";
  m.order.account = "DU111";
  m.order.model_code = "M1";
  m.order.fa_profile = "P";
  m.order.delta_neutral_order_type = "None";
  m.order.hedge_type = "D";
  m.order.hedge_param = "0.5";
  m.order.algo_strategy = "Adaptive";
  m.order.algo_params = {{"adaptivePriority", "Normal"}};
  m.order.scale_price_increment = 0.05;
  m.order.conditions = {{1, {"a", "1", "100", "265598", "SMART", "0"}}, {3, {"o", "0", "x"}}};
  m.order.conditions_cancel_order = true;
  m.order.use_price_mgmt_algo = true;
  m.order.cash_qty = 1000;
  m.order.ext_operator = "op";
  m.order_state.status = "PreSubmitted";
  m.order_state.init_margin_before = "1";
  m.order_state.commission = 1.25;
  m.order_state.margin_currency = "USD";
  m.order_state.maint_margin_change_outside_rth = -2.5;
  m.order_state.suggested_size = 3;
  m.order_state.reject_reason = "none";
  m.order_state.allocations = {{"DU111", 1, 2, 3, 4, 5, true}, {"DU222", 0, kUnsetDouble, 1, 1, 1}};
  m.order_state.warning_text = "W";
  m.order.submitter = "S";
  m.order.imbalance_only = true;
  return m;
}

// Every incoming kind, with values that are not defaults.
std::vector<Incoming> sample_incoming() {
  // The fake server's script supplies a realistic open order, contract details, positions and
  // symbol samples.
  auto script = testing::sample_tws_script();
  std::vector<Incoming> out;
  OrderStatus status;
  status.order_id = 7;
  status.status = "Filled";
  status.filled = 10;
  status.avg_fill_price = 1.5;
  status.perm_id = 99;
  status.mkt_cap_price = 2.5;
  out.push_back(status);
  out.push_back(Notice{7, 202, "Order Canceled", "{\"a\":1}", 1700000000000});
  out.push_back(rich_open_order());
  out.push_back(std::get<OpenOrder>(script.open_orders[0]));
  out.push_back(NextValidId{41});
  out.push_back(ContractData{9001, script.contract_details[0]});
  ExecutionData exec;
  exec.request_id = -1;
  exec.contract = script.positions[0].contract;
  exec.execution.exec_id = "0001.01";
  exec.execution.order_id = 7;
  exec.execution.shares = 4;
  exec.execution.price = 185.25;
  exec.execution.model_code = "M";
  exec.execution.last_liquidity = 2;
  exec.execution.pending_price_revision = true;
  exec.execution.submitter = "S";
  out.push_back(exec);
  out.push_back(ManagedAccounts{"DU111,DU222"});
  out.push_back(ContractDataEnd{9001});
  out.push_back(OpenOrderEnd{});
  out.push_back(CommissionReport{"0001.01", 1.0, "USD", kUnsetDouble, kUnsetDouble, 0});
  out.push_back(script.positions[1]);
  out.push_back(PositionEnd{});
  out.push_back(AccountSummaryRow{9002, "DU111", "NetLiquidation", "100.5", "USD"});
  out.push_back(AccountSummaryEnd{9002});
  out.push_back(SymbolSamples{9003, script.symbol_samples});
  out.push_back(Pnl{9004, 1.5, 2.5, 3.5});
  return out;
}

// What a decoder at the newest version gives back.
Incoming as_read_at_newest(Incoming m) {
  // The newest version is past sv::kFaProfileDesupport (177), so the FA profile is not carried and
  // comes back empty.
  if (auto* o = std::get_if<OpenOrder>(&m))
    o->order.fa_profile.clear();
  // Symbol samples carry only the contract's id, symbol, type, primary exchange and currency.
  if (auto* s = std::get_if<SymbolSamples>(&m)) {
    for (auto& d : s->descriptions) {
      d.contract.exchange.clear();
      d.contract.local_symbol.clear();
      d.contract.trading_class.clear();
    }
  }
  return m;
}

TEST(TwsMessagesTest, IncomingMessagesRoundTripAtEveryVersion) {
  for (int sv : all_versions()) {
    for (const auto& original : sample_incoming()) {
      SCOPED_TRACE(fmt::format("{} at {}", incoming_name(original), sv));
      // At versions where a field is absent, its value is lost, so the decoded value equals the
      // original only at the newest version. The byte comparison holds at every version.
      std::string body = encode_incoming(original, sv);
      auto decoded = decode_incoming(body, sv);
      ASSERT_TRUE(decoded.ok()) << decoded.error().text;
      // Encoding the decoded value again gives the same bytes: nothing was lost or shifted.
      EXPECT_EQ(encode_incoming(decoded.value(), sv), body);
      if (sv == kMaxServerVersion) {
        EXPECT_EQ(decoded.value(), as_read_at_newest(original));
      }
    }
  }
}

TEST(TwsMessagesTest, OutgoingRequestsRoundTripAtEveryVersion) {
  PlaceOrder place;
  place.order_id = 42;
  place.contract.symbol = "AAPL";
  place.contract.sec_type = "STK";
  place.contract.exchange = "SMART";
  place.contract.currency = "USD";
  place.order = rich_open_order().order;
  // The order id travels in place.order_id here, not inside the order.
  place.order.order_id = 0;
  place.order.order_type = "LMT";
  place.order.submitter.clear();  // PLACE_ORDER has no submitter field
  const std::vector<Outgoing> requests = {
      StartApi{2001, ""},
      ReqManagedAccts{},
      ReqPositions{},
      CancelPositions{},
      ReqAllOpenOrders{},
      ReqAccountSummary{9000, "All", "NetLiquidation,$LEDGER:ALL"},
      CancelAccountSummary{9000},
      ReqPnl{9001, "DU111", ""},
      CancelPnl{9001},
      place,
      CancelOrder{42, "", "", kUnsetInt},
      ReqMatchingSymbols{9002, "AAP"},
      ReqContractData{9003, place.contract}};
  for (int sv : all_versions()) {
    for (const auto& original : requests) {
      SCOPED_TRACE(fmt::format("{} at {}", outgoing_name(original), sv));
      std::string body = encode_outgoing(original, sv);
      auto decoded = decode_outgoing(body, sv);
      ASSERT_TRUE(decoded.ok()) << decoded.error().text;
      EXPECT_EQ(encode_outgoing(decoded.value(), sv), body);
      // For PlaceOrder only the bytes are compared, not the decoded value.
      if (sv == kMaxServerVersion && !std::holds_alternative<PlaceOrder>(original)) {
        EXPECT_EQ(decoded.value(), original);
      }
    }
  }
}

TEST(TwsMessagesTest, RequestsHaveTheVersionDependentLayouts) {
  struct Case {
    const char* name;
    Outgoing request;
    int sv;
    std::vector<std::string> fields;
  };
  // CancelOrder shows the version steps. 169 adds one empty field and 188 adds three more, with
  // kUnsetInt written as 2147483647. At 193 the second field "1" and one empty field are gone,
  // leaving five fields.
  const std::vector<Case> cases = {
      {"start api", StartApi{2001, ""}, 176, {"71", "2", "2001", ""}},
      {"managed accounts", ReqManagedAccts{}, 176, {"17", "1"}},
      {"positions", ReqPositions{}, 176, {"61", "1"}},
      {"cancel positions", CancelPositions{}, 176, {"64", "1"}},
      {"all open orders", ReqAllOpenOrders{}, 176, {"16", "1"}},
      {"account summary",
       ReqAccountSummary{9000, "All", "A,B"},
       176,
       {"62", "1", "9000", "All", "A,B"}},
      {"cancel account summary", CancelAccountSummary{9000}, 176, {"63", "1", "9000"}},
      {"pnl", ReqPnl{9001, "DU111", ""}, 176, {"92", "9001", "DU111", ""}},
      {"cancel pnl", CancelPnl{9001}, 176, {"93", "9001"}},
      {"matching symbols", ReqMatchingSymbols{9002, "AAP"}, 176, {"81", "9002", "AAP"}},
      {"cancel at 168", CancelOrder{5, "", "", kUnsetInt}, 168, {"4", "1", "5"}},
      {"cancel at 169", CancelOrder{5, "", "", kUnsetInt}, 169, {"4", "1", "5", ""}},
      {"cancel at 188",
       CancelOrder{5, "", "", kUnsetInt},
       188,
       {"4", "1", "5", "", "", "", "2147483647"}},
      {"cancel at 193", CancelOrder{5, "", "", kUnsetInt}, 193, {"4", "5", "", "", "2147483647"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fields_of(encode_outgoing(c.request, c.sv)), c.fields);
  }
}

TEST(TwsMessagesTest, PlaceOrderCarriesTheVersionFieldOnlyBelow145) {
  PlaceOrder place;
  place.order_id = 42;
  place.contract.symbol = "AAPL";
  place.order.action = "BUY";
  // Below 145 the second field is "45" and the order id is third. From 145 that field is gone, the
  // order id is second and the symbol sits at index 3.
  auto at144 = fields_of(encode_outgoing(place, 144));
  auto at145 = fields_of(encode_outgoing(place, 145));
  EXPECT_EQ((std::vector<std::string>{at144[0], at144[1], at144[2]}),
            (std::vector<std::string>{"3", "45", "42"}));
  EXPECT_EQ((std::vector<std::string>{at145[0], at145[1], at145[3]}),
            (std::vector<std::string>{"3", "42", "AAPL"}));
}

// How many fields a message gains from one version to the next.
TEST(TwsMessagesTest, OpenOrderGrowsByTheFieldsEachVersionAdds) {
  OpenOrder plain = std::get<OpenOrder>(testing::sample_tws_script().open_orders[0]);
  auto count = [&](int sv) { return fields_of(encode_incoming(plain, sv)).size(); };
  struct Step {
    int sv;
    int added;
  };
  // Each step compares the field count at sv with the count at sv - 1. At 177 one field is
  // dropped, matching sv::kFaProfileDesupport.
  const Step steps[] = {{142, 6}, {145, 0},  {148, 1}, {151, 1}, {158, 1}, {160, 1}, {162, 1},
                        {170, 5}, {177, -1}, {183, 1}, {184, 1}, {185, 1}, {189, 1}, {193, 2},
                        {194, 0}, {195, 13}, {196, 0}, {197, 0}, {198, 1}, {199, 1}, {200, 0}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sv);
    // 145 adds the oms-container flag and drops the version field.
    EXPECT_EQ(static_cast<int>(count(s.sv)) - static_cast<int>(count(s.sv - 1)), s.added);
  }
}

TEST(TwsMessagesTest, DecodesServerLayoutsByVersion) {
  struct Case {
    const char* name;
    int sv;
    std::string body;
    Incoming want;
  };
  // At 130 an order status still carries the version field "6". From 131 that field is gone and
  // the market cap price is appended.
  const Case cases[] = {
      {"order status with its version field", 130,
       "3\0"
       "6\0"
       "7\0"
       "Filled\0"
       "1\0"
       "0\0"
       "2.5\0"
       "9\0"
       "0\0"
       "2.5\0"
       "2001\0"
       "\0"s,
       OrderStatus{7, "Filled", 1, 0, 2.5, 9, 0, 2.5, 2001, "", 0}},
      {"order status with the market cap price", 131,
       "3\0"
       "7\0"
       "Filled\0"
       "1\0"
       "0\0"
       "2.5\0"
       "9\0"
       "0\0"
       "2.5\0"
       "2001\0"
       "\0"
       "3.5\0"s,
       OrderStatus{7, "Filled", 1, 0, 2.5, 9, 0, 2.5, 2001, "", 3.5}},
      {"daily P&L only", 128,
       "94\0"
       "9\0"
       "1.5\0"s,
       Pnl{9, 1.5, std::nullopt, std::nullopt}},
      {"P&L with unrealized", 130,
       "94\0"
       "9\0"
       "1.5\0"
       "-2\0"s,
       Pnl{9, 1.5, -2.0, std::nullopt}},
      {"P&L with realized", 135,
       "94\0"
       "9\0"
       "1.5\0"
       "-2\0"
       "4\0"s,
       Pnl{9, 1.5, -2.0, 4.0}},
      {"notice", 176,
       "4\0"
       "2\0"
       "-1\0"
       "2104\0"
       "Market data farm OK\0"
       "\0"s,
       Notice{-1, 2104, "Market data farm OK", "", 0}},
      {"managed accounts", 176,
       "15\0"
       "1\0"
       "DU111,DU222\0"s,
       ManagedAccounts{"DU111,DU222"}},
  };
  // Each body is decoded at its own version and compared with the whole expected value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode_incoming(c.body, c.sv);
    ASSERT_TRUE(m.ok()) << m.error().text;
    EXPECT_EQ(m.value(), c.want);
  }
}

TEST(TwsMessagesTest, OpenOrderReadsUnsetPricesWrittenOut) {
  OpenOrder plain = std::get<OpenOrder>(testing::sample_tws_script().open_orders[0]);
  plain.order.lmt_price = kUnsetDouble;
  auto fields = fields_of(encode_incoming(plain, 176));
  ASSERT_EQ(fields[16], "");  // id, order id, 11 contract fields, action, qty, type, lmt price
  // The largest double, written out as text, must decode back to kUnsetDouble.
  fields[16] = "1.7976931348623157E308";
  std::string body;
  for (auto& f : fields)
    body += f + '\0';
  auto m = decode_incoming(body, 176);
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_EQ(std::get<OpenOrder>(m.value()).order.lmt_price, kUnsetDouble);
  // A status from the script shows that the fields after the price still line up.
  EXPECT_EQ(std::get<OpenOrder>(m.value()).order_state.status, "Submitted");
}

TEST(TwsMessagesTest, UnknownMessagesAndNewerTailsDoNotFail) {
  // Id 999 is at or past kIdLimit (128), so it decodes as OtherMessage with its id, and its
  // remaining fields are skipped.
  auto other = decode_incoming(
      "999\0"
      "x\0"
      "y\0"s,
      176);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(std::get<OtherMessage>(other.value()).id, 999);
  // A newer server adds fields at the end: they are ignored.
  auto row = decode_incoming(
      "63\0"
      "1\0"
      "9\0"
      "DU1\0"
      "Tag\0"
      "1\0"
      "USD\0"
      "extra\0"s,
      176);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(std::get<AccountSummaryRow>(row.value()),
            (AccountSummaryRow{9, "DU1", "Tag", "1", "USD"}));
}

TEST(TwsMessagesTest, TruncatedOrGarbledMessagesAreProtocolErrors) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  };
  // Each case names the field number or the count that failed, and all are decoded at version 176.
  const Case cases[] = {
      {"truncated",
       "61\0"
       "3\0"
       "DU1\0"s,
       "could not read POSITION message: message ends before field 4"},
      {"not a number",
       "94\0"
       "9\0"
       "abc\0"s,
       "could not read PNL message: field 3 is not a number: \"abc\""},
      {"huge count",
       "79\0"
       "9\0"
       "1000000\0"s,
       "could not read SYMBOL_SAMPLES message: implausible count 1000000"},
      {"bad id", "x\0"s, "unreadable message id: field 1 is not an integer: \"x\""},
      // Fields enough for the count, but more records than any list holds.
      {"count beyond any list",
       "79\0"
       "9\0"
       "100000\0"s +
           std::string(700000, '\0'),
       "could not read SYMBOL_SAMPLES message: implausible count 100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must fail with kind Protocol and exactly the expected text, and the decoder does
    // not crash or allocate for the claimed count.
    auto m = decode_incoming(c.body, 176);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind, ErrorKind::Protocol);
    EXPECT_EQ(m.error().text, c.text);
  }
}

}  // namespace
}  // namespace tidedesk::ibkr::tws
