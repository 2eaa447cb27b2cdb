#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/raw_json.h"

namespace tidedesk {

// The broker-neutral trading records. Each is a plain value that owns everything in it: copying
// deep-copies nested records, lists, maps and raw JSON; moving moves them. No record checks one
// field against another, and every float may hold any double (TWS data can carry NaN or
// infinities).
//
// Order, OrderLeg, Position, PositionKey, Instrument and AccountMetrics are the shape of DXtrade
// JSON objects: their fields carry the JSON keys as names and their declaration order is binding
// (the JSON array form reads fields by position, the order writer writes keys in this order). A
// default-constructed one has every field absent. Account, Quote and SymbolMatch have no JSON form.

// One leg of an order.
struct OrderLeg {
  std::optional<std::string> instrument{};
  std::optional<std::string> positionEffect{};
  std::optional<double> price{};
  std::optional<double> legRatio{};
  std::optional<double> quantity{};
  std::optional<double> filledQuantity{};
  std::optional<double> remainingQuantity{};
  std::optional<double> averagePrice{};

  bool operator==(const OrderLeg&) const = default;
};

// One order as the broker reports it. `tif` and `timeInForce` are independent fields.
struct Order {
  std::optional<std::string> account{};
  std::optional<std::string> orderId{};  // A JSON number arrives as its number text.
  std::optional<std::string> orderCode{};
  std::optional<std::int64_t> version{};
  std::optional<std::string> clientOrderId{};
  std::optional<std::string> actionCode{};
  std::optional<std::int64_t> legCount{};
  std::optional<std::string> type{};
  std::optional<std::string> instrument{};
  std::optional<std::string> status{};
  std::optional<bool> finalStatus{};
  std::optional<std::string> side{};
  std::optional<std::string> tif{};
  std::optional<std::vector<OrderLeg>> legs{};  // Absent and empty are different values.
  std::optional<std::string> issueTime{};
  std::optional<std::string> transactionTime{};
  std::optional<std::string> orderChainId{};  // A JSON number arrives as its number text.
  std::optional<double> quantity{};
  std::optional<double> limitPrice{};
  std::optional<double> averagePrice{};
  std::optional<double> filledQuantity{};
  std::optional<double> remainingQuantity{};
  std::optional<std::string> timeInForce{};
  std::optional<RawJson> instruments{};        // Kept unread; never JSON null when present.
  std::optional<std::int64_t> createdTime{};   // Epoch milliseconds.
  std::optional<std::int64_t> modifiedTime{};  // Epoch milliseconds.
  std::optional<std::int64_t> lastFillTime{};  // Epoch milliseconds.

  bool operator==(const Order&) const = default;
};

// Identifies a position: the instrument (compared with Instrument::id) and the position code.
struct PositionKey {
  std::optional<std::string> instrumentId{};
  std::optional<std::string> positionCode{};

  bool operator==(const PositionKey&) const = default;
};

// One open position. When `symbol` is absent, the account state fills it from the instrument
// whose id equals positionKey.instrumentId.
struct Position {
  std::optional<std::string> uid{};
  std::optional<std::string> accountId{};
  std::optional<PositionKey> positionKey{};
  std::optional<double> quantity{};
  std::optional<double> cost{};
  std::optional<double> costBasis{};
  std::optional<double> openCost{};
  std::optional<double> marginRate{};
  std::optional<std::int64_t> time{};
  std::optional<std::int64_t> modifiedTime{};
  std::optional<std::string> userLogin{};
  std::optional<nlohmann::json> takeProfit{};  // Kept unread.
  std::optional<nlohmann::json> stopLoss{};    // Kept unread.
  std::optional<std::string> symbol{};

  bool operator==(const Position&) const = default;
};

// One tradable instrument.
struct Instrument {
  std::optional<std::string> id{};  // A JSON number arrives as its number text.
  std::optional<std::string> symbol{};
  std::optional<std::string> description{};
  std::optional<std::string> type{};
  std::optional<std::string> subtype{};
  std::optional<std::string> currency{};
  std::optional<std::int32_t> currencyPrecision{};
  std::optional<std::int32_t> precision{};
  std::optional<double> pipsSize{};
  std::optional<double> quantityIncrement{};
  std::optional<std::int32_t> quantityPrecision{};
  std::optional<double> priceIncrement{};
  std::optional<double> lotSize{};
  std::optional<double> multiplier{};
  std::optional<bool> open{};
  std::optional<std::string> tradingHours{};
  std::optional<std::unordered_map<std::string, std::string>> additionalFields{};

  bool operator==(const Instrument&) const = default;
};

// The figures of one account.
struct AccountMetrics {
  std::optional<double> availableFunds{};
  std::optional<double> openPl{};
  std::optional<double> equity{};
  std::optional<double> initialMargin{};
  std::optional<double> maintenanceMargin{};
  std::optional<double> netLiquidation{};
  std::optional<double> cashWithoutLoan{};
  std::optional<double> stockBuyingPower{};
  std::optional<double> settledFunds{};
  std::optional<double> dayClosedPl{};
  std::optional<double> dayNetPl{};
  std::optional<double> dayOpenPl{};

  bool operator==(const AccountMetrics&) const = default;
};

// One trading account. `id` is the key by which accounts are selected and compared. An account is
// a paper account only when `paper_money` is present and true.
struct Account {
  std::string id{};
  std::optional<std::string> account_code{};
  std::optional<std::string> cash_type{};
  std::optional<std::vector<std::string>> trade_asset_types{};
  std::optional<std::string> currency{};
  std::optional<bool> paper_money{};

  bool operator==(const Account&) const = default;
};

// The latest prices of one symbol; the account state keeps one per symbol and merges updates
// field by field.
struct Quote {
  std::string symbol{};
  std::optional<double> bid{};
  std::optional<double> ask{};
  std::optional<double> last{};
  std::optional<std::int64_t> time{};

  bool operator==(const Quote&) const = default;
};

// One result of a symbol search.
struct SymbolMatch {
  std::optional<std::string> id{};
  std::optional<std::string> symbol{};
  std::optional<std::string> description{};
  std::optional<std::string> type{};

  bool operator==(const SymbolMatch&) const = default;
};

}  // namespace tidedesk
