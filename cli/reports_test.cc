/*
 * Checks the four report texts exactly against AccountStates built by hand, by the JSON order
 * reader and by the IB order mapping. The cases cover absent fields, values that are not finite,
 * texts wider than their column, multibyte and control characters, and the choice between an
 * order's first leg and its own quantity and price. Where only one row matters, a test cuts the
 * report after the dashed rule and compares that row alone.
 */
#include "cli/reports.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ibkr/mapping.h"
#include "core/ibkr/tws/messages.h"
#include "core/trading/record_json.h"

namespace tidedesk::cli {
namespace {

// Leaves every other field unset, so each test sets only what it checks; a paper flag left unset
// makes the type "Live".
Account account(const std::string& id, std::optional<std::string> code = {},
                std::optional<bool> paper = {}) {
  Account a;
  a.id = id;
  a.account_code = std::move(code);
  a.paper_money = paper;
  return a;
}

TEST(ReportsTest, StatusOfAnEmptyState) {
  // With nothing set, only the heading, one blank line and the two zero counts remain.
  EXPECT_EQ(status_report(AccountState{}),
            "=== Account Status ===\n"
            "\n"
            "Positions: 0\n"
            "Orders:    0\n");
}

TEST(ReportsTest, StatusWithAccountAndOnlyOpenPl) {
  AccountState state;
  state.current_account = account("D123", "ACC-1", true);
  state.current_account->currency = "USD";
  state.metrics.emplace();
  // Open P&L is the only metric set, so it gets the only metric line: -12.5 becomes "-12.50",
  // right-aligned at width 12 after the 17-character label.
  state.metrics->openPl = -12.5;
  // Default-constructed orders are enough here, because the status report only counts them.
  state.orders.resize(2);
  EXPECT_EQ(status_report(state),
            "=== Account Status ===\n"
            "Account:  D123 (ACC-1)\n"
            "Type:     Paper\n"
            "Currency: USD\n"
            "\n"
            "--- Metrics ---\n"
            "Open P&L:              -12.50\n"
            "\n"
            "Positions: 0\n"
            "Orders:    2\n");
}

TEST(ReportsTest, StatusPrintsTheFiveMetricsInOrder) {
  AccountState state;
  state.current_account = account("X");
  AccountMetrics& m = state.metrics.emplace();
  // The metrics are set in the reverse of their printed order, to show that the report's own table
  // fixes the order.
  m.initialMargin = 1;
  m.openPl = std::numeric_limits<double>::infinity();
  m.availableFunds = 1234567.891;
  m.cashWithoutLoan = std::nan("");
  // 123456789012.5 prints as 15 characters, wider than the 12 allowed, so it is printed whole and
  // shifts its line.
  m.equity = 123456789012.5;
  // netLiquidation and dayOpenPl are not in the report's table and must not appear.
  m.netLiquidation = 9;
  m.dayOpenPl = 9;
  state.positions.resize(1);
  EXPECT_EQ(status_report(state),
            "=== Account Status ===\n"
            "Account:  X (?)\n"
            "Type:     Live\n"
            "\n"
            "--- Metrics ---\n"
            "Equity:          123456789012.50\n"
            "Cash Balance:             NaN\n"
            "Available Funds:   1234567.89\n"
            "Open P&L:                 inf\n"
            "Initial Margin:          1.00\n"
            "\n"
            "Positions: 1\n"
            "Orders:    0\n");
}

TEST(ReportsTest, AccountTypeWord) {
  struct Case {
    std::optional<bool> paper;
    const char* word;
  };
  // An absent flag must read like false.
  for (const Case& c : {Case{true, "Paper"}, Case{false, "Live"}, Case{std::nullopt, "Live"}}) {
    SCOPED_TRACE(c.word);
    AccountState state;
    state.current_account = account("A", "C", c.paper);
    EXPECT_NE(status_report(state).find(fmt::format("Type:     {}\n", c.word)), std::string::npos);
    state.accounts = {*state.current_account};
    // The account has no trade asset types, so an empty list and its blank follow the type, then "
    // *" for the current account, which gives two blanks before the star.
    EXPECT_EQ(accounts_report(state), fmt::format("=== Accounts ===\n  A (C) - {}  *\n", c.word));
  }
}

TEST(ReportsTest, Positions) {
  AccountState state;
  EXPECT_EQ(positions_report(state), "No open positions.\n");

  Position aapl;
  aapl.symbol = "AAPL";
  aapl.quantity = 10;
  aapl.cost = 1500.5;
  aapl.costBasis = 150.05;
  Position bare;
  Position coded;
  // A position without a symbol takes the key's code.
  coded.positionKey = PositionKey{"7", "POS-7"};
  coded.quantity = -2.25;
  // The NaN cost prints as NaN, the unset cost basis as 0.00, and -2.25 rounds to -2.2.
  coded.cost = std::nan("");
  Position keyed_without_code;
  // A key without a code still falls back to "?".
  keyed_without_code.positionKey = PositionKey{"7", std::nullopt};
  Position long_symbol;
  // Fourteen characters against a width of 10: printed whole, pushing the rest of its row to the
  // right.
  long_symbol.symbol = "VERYLONGSYMBOL";
  long_symbol.quantity = 1;
  Position wide;
  wide.symbol = "\xc3\x84pfel\xe6\xa0\xaa";  // Six characters, nine bytes.
  // The expected row pads the nine bytes of the wide symbol with four blanks, because columns
  // count characters, not bytes.
  state.positions = {aapl, bare, coded, keyed_without_code, long_symbol, wide};
  EXPECT_EQ(positions_report(state),
            "Symbol          Qty         Cost   Cost Basis\n"
            "----------------------------------------------\n"
            "AAPL           10.0      1500.50       150.05\n"
            "?               0.0         0.00         0.00\n"
            "POS-7          -2.2          NaN         0.00\n"
            "?               0.0         0.00         0.00\n"
            "VERYLONGSYMBOL      1.0         0.00         0.00\n"
            "\xc3\x84pfel\xe6\xa0\xaa          0.0         0.00         0.00\n");
}

TEST(ReportsTest, Orders) {
  AccountState state;
  EXPECT_EQ(orders_report(state), "No pending orders.\n");

  Order no_legs;
  no_legs.instrument = "EURUSD";
  no_legs.side = "BUY";
  no_legs.type = "LIMIT";
  no_legs.status = "WORKING";
  no_legs.quantity = 5;
  no_legs.limitPrice = 1.2;
  Order with_legs;
  with_legs.instrument = "AAPL";
  // Only the first leg's 100 and 187.125 (shown as 187.12) reach the row; the second leg's 7 is
  // ignored.
  with_legs.legs = std::vector<OrderLeg>(2);
  (*with_legs.legs)[0].quantity = 100;
  (*with_legs.legs)[0].price = 187.125;
  (*with_legs.legs)[1].quantity = 7;
  Order empty_legs;
  // An empty leg list falls back to the order's own quantity and limit price, both unset here, so
  // 0.0 and 0.00; "STOP_LIMIT" is wider than 8 and printed whole.
  empty_legs.legs.emplace();
  empty_legs.type = "STOP_LIMIT";
  Order leg_without_price;
  leg_without_price.legs = std::vector<OrderLeg>(1);
  (*leg_without_price.legs)[0].quantity = -std::numeric_limits<double>::infinity();
  state.orders = {no_legs, with_legs, empty_legs, leg_without_price};
  EXPECT_EQ(orders_report(state),
            "Symbol       Side     Type      Qty      Price     Status\n"
            "----------------------------------------------------------\n"
            "EURUSD        BUY    LIMIT      5.0       1.20    WORKING\n"
            "AAPL            ?        ?    100.0     187.12          ?\n"
            "?               ? STOP_LIMIT      0.0       0.00          ?\n"
            "?               ?        ?     -inf       0.00          ?\n");
}

Order dxtrade_order(const char* json) {
  // A parse failure marks the test failed and returns an empty Order, so the remaining cases still
  // run.
  auto order = read_order(nlohmann::json::parse(json));
  EXPECT_TRUE(order.ok()) << json;
  return order.ok() ? order.value() : Order{};
}

Order ib_order(const char* order_type, double quantity, double limit_price) {
  ibkr::tws::OpenOrder open;
  open.order_id = 7;
  open.contract.symbol = "AAPL";
  open.order.action = "BUY";
  open.order.order_type = order_type;
  open.order.total_quantity = quantity;
  open.order.lmt_price = limit_price;
  open.order_state.status = "Submitted";
  // The expected rows show this mapping turning "LMT" into LIMIT, "STP" into STOP and "Submitted"
  // into WORKING.
  return ibkr::order_from_ib(open, nullptr);
}

// Qty and Price of orders as the two brokers' readings give them: the first leg when there is
// one, else the order's own quantity and limit price.
TEST(ReportsTest, OrderQuantityAndPrice) {
  const double nan = std::nan("");
  const double unset = ibkr::tws::kUnsetDouble;
  struct Case {
    const char* name;
    Order order;
    const char* row;
  };
  // The quantity and limit price of 9 in the first two cases never appear, which shows that a leg
  // wins. A quantity given as the text "3" shows 0.0, and an unset IB limit price shows 0.00.
  const Case cases[] = {
      {"dxtrade, with a leg",
       dxtrade_order(R"({"instrument": "EURUSD", "quantity": 9, "limitPrice": 9,
                         "legs": [{"quantity": 1000, "price": 1.08455}, {"quantity": 5}]})"),
       "EURUSD          ?        ?   1000.0       1.08          ?\n"},
      {"dxtrade, a leg without price",
       dxtrade_order(R"({"quantity": 9, "limitPrice": 9, "legs": [{"quantity": 2}]})"),
       "?               ?        ?      2.0       0.00          ?\n"},
      {"dxtrade, legs empty", dxtrade_order(R"({"quantity": 3, "limitPrice": 2.5, "legs": []})"),
       "?               ?        ?      3.0       2.50          ?\n"},
      {"dxtrade, legs absent, quantity as text",
       dxtrade_order(R"({"quantity": "3", "limitPrice": 2.5})"),
       "?               ?        ?      0.0       2.50          ?\n"},
      {"dxtrade, legs null, nothing else", dxtrade_order(R"({"legs": null})"),
       "?               ?        ?      0.0       0.00          ?\n"},
      {"ib limit", ib_order("LMT", 10, 300.5),
       "AAPL          BUY    LIMIT     10.0     300.50    WORKING\n"},
      {"ib stop without limit price", ib_order("STP", 4, unset),
       "AAPL          BUY     STOP      4.0       0.00    WORKING\n"},
      {"ib not finite", ib_order("LMT", nan, -std::numeric_limits<double>::infinity()),
       "AAPL          BUY    LIMIT      NaN       -inf    WORKING\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountState state;
    state.orders = {c.order};
    const std::string report = orders_report(state);
    // Everything up to the end of the dashed rule is cut off, which leaves the single data row;
    // none of these rows ends in '-'.
    EXPECT_EQ(report.substr(report.rfind("-\n") + 2), c.row);
  }
}

TEST(ReportsTest, Accounts) {
  AccountState state;
  // With no accounts, only the heading is printed.
  EXPECT_EQ(accounts_report(state), "=== Accounts ===\n");

  Account forex = account("A1", "Main", true);
  forex.trade_asset_types = std::vector<std::string>{"FOREX", "CFD"};
  Account empty_types = account("A2");
  // An empty type list, like an absent one, prints nothing after the type and leaves a trailing
  // blank.
  empty_types.trade_asset_types.emplace();
  Account plain = account("A3", "Third", false);
  state.accounts = {forex, empty_types, plain};
  EXPECT_EQ(accounts_report(state),
            "=== Accounts ===\n"
            "  A1 (Main) - Paper FOREX, CFD\n"
            "  A2 (?) - Live \n"
            "  A3 (Third) - Live \n");

  // The current account is marked by id; one missing from the list is not shown.
  state.current_account = account("A2");
  EXPECT_EQ(accounts_report(state),
            "=== Accounts ===\n"
            "  A1 (Main) - Paper FOREX, CFD\n"
            "  A2 (?) - Live  *\n"
            "  A3 (Third) - Live \n");
  state.current_account = account("ZZ");
  EXPECT_EQ(accounts_report(state).find('*'), std::string::npos);
}

// Broker texts with terminal controls are shown with U+FFFD in their place, and the columns
// count each replacement as one character.
TEST(ReportsTest, ControlCharactersInBrokerTextsAreReplaced) {
  // The UTF-8 bytes of U+FFFD, which the columns count as one character.
  const std::string r = "\xEF\xBF\xBD";
  AccountState state;
  Account a = account("D\x1b[2J", "C\x07");
  // The literal is split so that the hex escape before the break does not swallow the D: a C++ hex
  // escape takes every hex digit that follows it.
  a.currency =
      "US\x1b]0;x\x07"
      "D";
  a.trade_asset_types = std::vector<std::string>{"FX\x9b", "CFD"};
  state.current_account = a;
  state.accounts = {a};
  Position p;
  p.symbol = "\x1b[31mAB";
  state.positions = {p};
  Order o;
  o.instrument = "X\ty";
  o.side = "\x1b";
  // Split for the same reason: a hex escape followed directly by "1" would take it as one more
  // digit.
  o.type =
      "\xC2\x9B"
      "1m";
  // Tab and newline count as controls too, so "X\ty" and "OK\n" each get one replacement.
  o.status = "OK\n";
  state.orders = {o};

  EXPECT_EQ(status_report(state), "=== Account Status ===\nAccount:  D" + r + "[2J (C" + r +
                                      ")\nType:     Live\nCurrency: US" + r + "]0;x" + r +
                                      "D\n\nPositions: 1\nOrders:    1\n");
  // The asset types are filtered after joining, so the replacement sits inside the list and only
  // the first type changes.
  EXPECT_EQ(accounts_report(state),
            "=== Accounts ===\n  D" + r + "[2J (C" + r + ") - Live FX" + r + ", CFD *\n");
  const std::string positions = positions_report(state);
  EXPECT_EQ(positions.substr(positions.rfind("-\n") + 2),
            r + "[31mAB         0.0         0.00         0.00\n");
  const std::string orders = orders_report(state);
  // "X"+r+"y" counts as three characters, so width 10 adds seven blanks; the separator and five
  // blanks before the one-character side make the thirteen. The type r+"1m" likewise gets five pad
  // blanks after its separator.
  EXPECT_EQ(orders.substr(orders.rfind("-\n") + 2), "X" + r + "y             " + r + "      " + r +
                                                        "1m      0.0       0.00        OK" + r +
                                                        "\n");
}

}  // namespace
}  // namespace tidedesk::cli
