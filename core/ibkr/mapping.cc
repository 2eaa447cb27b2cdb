/*
 * Turns TWS messages into broker-neutral records and runs the three snapshot requests. The
 * conversions are lookups by comparison or table. Each request hands gather_whole three things: a
 * starter, a per-item handler that filters and converts into a local collection, and a reset
 * handler that clears that collection so a retried answer starts from empty. Each then reads the
 * result in the same order: not sent, then error, then the gathered data.
 */
#include "core/ibkr/mapping.h"

#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/base/debug.h"
#include "core/base/value_forms.h"
#include "core/ibkr/text_rules.h"
#include "core/ibkr/tws/client.h"
#include "core/ibkr/tws/codec.h"
#include "core/ibkr/whole_answer.h"

namespace tidedesk::ibkr {

Account account_from_code(std::string_view code) {
  Account account;
  account.id = std::string(code);
  account.account_code = std::string(code);
  account.currency = "USD";
  // substr(0, 2) of a code shorter than two characters is the whole code, which is not "DU", so
  // such codes are never paper accounts.
  account.paper_money = code.substr(0, 2) == "DU";
  return account;
}

std::string status_from_ib(std::string_view status) {
  // The three states before an order is working all map to PENDING.
  if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") {
    return "PENDING";
  }
  if (status == "Submitted")
    return "WORKING";
  if (status == "Filled")
    return "FILLED";
  if (status == "Cancelled" || status == "ApiCancelled")
    return "CANCELLED";
  if (status == "Inactive")
    return "REJECTED";
  // Any other status passes through upper-cased instead of being dropped.
  return upper_case(status);
}

std::string order_type_from_ib(std::string_view order_type) {
  if (order_type == "MKT")
    return "MARKET";
  if (order_type == "LMT")
    return "LIMIT";
  if (order_type == "STP")
    return "STOP";
  if (order_type == "STP LMT")
    return "STOP_LIMIT";
  return std::string(order_type);
}

std::string tif_from_ib(std::string_view tif) {
  if (tif == "GTC" || tif == "IOC" || tif == "GTD")
    return std::string(tif);
  // Empty and unknown texts, DAY included, all map to DAY.
  return "DAY";
}

std::string security_type_text(std::string_view sec_type) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"STK", "Stock"},         {"OPT", "Option"},      {"FUT", "Future"}, {"IND", "Index"},
      {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},  {"BAG", "Spread"}, {"WAR", "Warrant"},
      {"BOND", "Bond"},         {"CMDTY", "Commodity"}, {"NEWS", "News"},  {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"},     {"CFD", "CFD"},
  };
  for (const auto& [code, name] : kNames) {
    if (code == sec_type)
      return std::string(name);
  }
  // An unknown code is kept, in its quoted_form, inside Other(...).
  return "Other(" + quoted_form(sec_type) + ")";
}

Order order_from_ib(const tws::OpenOrder& open_order, const tws::OrderStatus* status) {
  const tws::Order& ib = open_order.order;
  Order order;
  order.account = ib.account;
  order.orderId = std::to_string(open_order.order_id);
  // The chain id is the order id itself.
  order.orderChainId = order.orderId;
  order.instrument = open_order.contract.symbol;
  order.type = order_type_from_ib(ib.order_type);
  // Any action other than BUY counts as SELL.
  order.side = ib.action == "BUY" ? "BUY" : "SELL";
  order.tif = tif_from_ib(ib.tif);
  order.timeInForce = order.tif;
  // A received order status is preferred over the state carried inside the open order.
  order.status = status_from_ib(status ? status->status : open_order.order_state.status);
  order.quantity = ib.total_quantity;
  // kUnsetDouble marks a price TWS left unset; such orders get no limitPrice.
  if (ib.lmt_price != tws::kUnsetDouble)
    order.limitPrice = ib.lmt_price;
  if (status) {
    // An average fill price of 0 or below is left unset.
    if (status->avg_fill_price > 0)
      order.averagePrice = status->avg_fill_price;
    order.filledQuantity = status->filled;
    order.remainingQuantity = status->remaining;
  }
  return order;
}

const char* const kAccountSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
    "EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,"
    "SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,"
    "FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,LookAheadNextChange,"
    "LookAheadInitMarginReq,LookAheadMaintMarginReq,LookAheadAvailableFunds,"
    "LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

tws::TwsResult<std::optional<AccountMetrics>> request_account_summary(
    tws::Client& client, const std::string& account_id) {
  // A map, so a later row of the same tag replaces an earlier one.
  std::map<std::string, double> by_tag;
  // Releasing each try's stream cancels its summary.
  auto got = gather_whole(
      "account summary", [&] { return client.account_summary("All", kAccountSummaryTags); },
      [&](tws::AccountSummaryRow row) {
        // The request is for the group "All", so rows of other accounts arrive here and are
        // skipped.
        if (row.account != account_id)
          return;
        // Rows whose value does not parse as a number are dropped.
        if (auto value = tws::parse_double(row.value))
          by_tag.insert_or_assign(std::move(row.tag), *value);
      },
      [&] { by_tag.clear(); });
  // A request that could not be sent gives no metrics rather than an error.
  if (!got.sent)
    return std::optional<AccountMetrics>();
  if (got.error)
    return *got.error;
  // No numeric row for this account also gives no metrics instead of an empty AccountMetrics.
  if (by_tag.empty())
    return std::optional<AccountMetrics>();
  auto field = [&](const char* tag) -> std::optional<double> {
    auto it = by_tag.find(tag);
    if (it == by_tag.end())
      return std::nullopt;
    return it->second;
  };
  AccountMetrics metrics;
  metrics.availableFunds = field("AvailableFunds");
  // UnrealizedPnL and RealizedPnL are not among the named tags of kAccountSummaryTags; these
  // fields are set only when a row with that tag arrives.
  metrics.openPl = field("UnrealizedPnL");
  metrics.equity = field("EquityWithLoanValue");
  metrics.initialMargin = field("InitMarginReq");
  metrics.maintenanceMargin = field("MaintMarginReq");
  metrics.netLiquidation = field("NetLiquidation");
  metrics.cashWithoutLoan = field("TotalCashValue");
  metrics.stockBuyingPower = field("BuyingPower");
  metrics.dayClosedPl = field("RealizedPnL");
  return std::optional<AccountMetrics>(std::move(metrics));
}

namespace {

// uid joins account and contract id, so DU222 with 265598 gives "DU222-265598"; cost uses
// |position|, so a short position has a positive cost.
Position position_from_row(const tws::PositionRow& row) {
  const std::string con_id = std::to_string(row.contract.con_id);
  Position position;
  position.uid = fmt::format("{}-{}", row.account, con_id);
  position.accountId = row.account;
  position.positionKey = PositionKey{con_id, row.contract.symbol};
  position.symbol = row.contract.symbol;
  position.quantity = row.position;
  position.cost = std::fabs(row.position) * row.avg_cost;
  position.costBasis = row.avg_cost;
  return position;
}

}  // namespace

tws::TwsResult<std::vector<Position>> request_positions(tws::Client& client,
                                                        const std::string& account_id) {
  std::vector<Position> positions;
  auto got = gather_whole(
      "positions", [&] { return client.positions(); },
      [&](const tws::PositionRow& row) {
        // NaN is not zero and is kept; both zeros are left out.
        if (row.account == account_id && row.position != 0)
          positions.push_back(position_from_row(row));
      },
      [&] { positions.clear(); });
  // When the send fails, got.error holds the reason; it is printed, and an empty list is returned
  // in place of a failure.
  if (!got.sent) {
    write_diagnostic_line(fmt::format("[ibkr] failed to fetch positions: {}", got.error->text));
    return std::vector<Position>{};
  }
  if (got.error)
    return *got.error;
  return positions;
}

tws::TwsResult<std::vector<Order>> fetch_open_orders(tws::Client& client) {
  std::vector<Order> orders;
  // The latest status per order id, so each open order is paired with the status that arrived
  // before it; a status arriving after its open order is not applied to it.
  std::map<int32_t, tws::OrderStatus> statuses;
  auto got = gather_whole(
      "open orders", [&] { return client.all_open_orders(); },
      [&](tws::OrderEvent event) {
        if (auto* status = std::get_if<tws::OrderStatus>(&event)) {
          statuses.insert_or_assign(status->order_id, std::move(*status));
        } else if (auto* open = std::get_if<tws::OpenOrder>(&event)) {
          auto it = statuses.find(open->order_id);
          // An open order id seen twice yields two Orders.
          orders.push_back(order_from_ib(*open, it == statuses.end() ? nullptr : &it->second));
        }
      },
      [&] {
        // Statuses are cleared together with the orders on a reset, so a retried answer cannot
        // pair an order with a status from the cut try.
        orders.clear();
        statuses.clear();
      });
  if (!got.sent) {
    write_diagnostic_line(fmt::format("[ibkr] failed to fetch open orders: {}", got.error->text));
    return std::vector<Order>{};
  }
  if (got.error)
    return *got.error;
  return orders;
}

}  // namespace tidedesk::ibkr
