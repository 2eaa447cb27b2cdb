/*
 * Declares each trading record's schema as a table of fields for the generic readers of
 * record_fields.h. Each entry pairs a JSON key and a member pointer with a kind that decides how
 * the value is read. Each table is a function-local static built on the first call, and the schema
 * refers to it for the rest of the program. The free functions below read one value of a given
 * kind and turn read_value's failure into a CoreError::Json Result. The ones that never fail
 * discard that failure.
 */
#include "core/trading/record_json.h"

#include <array>

#include <fmt/format.h>

namespace tidedesk {
namespace {

using json = nlohmann::json;
using namespace kinds;

}  // namespace

// Every leg number is a LenientNumber, so a value that is not a number leaves the field absent
// instead of failing the leg.
template <>
const RecordSchema& record_schema<OrderLeg>() {
  // std::array deduces its element type from the initializers, so every field<...> call must yield
  // the same type for this to compile.
  static const std::array fields{
      field<Text, &OrderLeg::instrument>("instrument"),
      field<Text, &OrderLeg::positionEffect>("positionEffect"),
      field<LenientNumber, &OrderLeg::price>("price"),
      field<LenientNumber, &OrderLeg::legRatio>("legRatio"),
      field<LenientNumber, &OrderLeg::quantity>("quantity"),
      field<LenientNumber, &OrderLeg::filledQuantity>("filledQuantity"),
      field<LenientNumber, &OrderLeg::remainingQuantity>("remainingQuantity"),
      field<LenientNumber, &OrderLeg::averagePrice>("averagePrice"),
  };
  // Both the array and the schema are static locals, so the reference returned stays valid for the
  // program's lifetime. Their initialization happens once, even under concurrent first calls.
  static const RecordSchema schema{"struct OrderLeg", fields};
  return schema;
}

template <>
const RecordSchema& record_schema<Order>() {
  // The first 23 entries follow the key order of write_order_json. The last four (instruments,
  // createdTime, modifiedTime, lastFillTime) are read but never written back. orderId and
  // orderChainId use IdText, so a numeric id becomes text.
  static const std::array fields{
      field<Text, &Order::account>("account"),
      field<IdText, &Order::orderId>("orderId"),
      field<Text, &Order::orderCode>("orderCode"),
      field<Int64, &Order::version>("version"),
      field<Text, &Order::clientOrderId>("clientOrderId"),
      field<Text, &Order::actionCode>("actionCode"),
      field<Int64, &Order::legCount>("legCount"),
      field<Text, &Order::type>("type"),
      field<Text, &Order::instrument>("instrument"),
      field<Text, &Order::status>("status"),
      field<Flag, &Order::finalStatus>("finalStatus"),
      field<Text, &Order::side>("side"),
      field<Text, &Order::tif>("tif"),
      field<List<OrderLeg>, &Order::legs>("legs"),
      field<Text, &Order::issueTime>("issueTime"),
      field<Text, &Order::transactionTime>("transactionTime"),
      field<IdText, &Order::orderChainId>("orderChainId"),
      field<LenientNumber, &Order::quantity>("quantity"),
      field<LenientNumber, &Order::limitPrice>("limitPrice"),
      field<LenientNumber, &Order::averagePrice>("averagePrice"),
      field<LenientNumber, &Order::filledQuantity>("filledQuantity"),
      field<LenientNumber, &Order::remainingQuantity>("remainingQuantity"),
      field<Text, &Order::timeInForce>("timeInForce"),
      field<Raw, &Order::instruments>("instruments"),
      field<Int64, &Order::createdTime>("createdTime"),
      field<Int64, &Order::modifiedTime>("modifiedTime"),
      field<Int64, &Order::lastFillTime>("lastFillTime"),
  };
  static const RecordSchema schema{"struct Order", fields};
  return schema;
}

template <>
const RecordSchema& record_schema<PositionKey>() {
  // The instrument id is read as IdText, so a numeric id is stored as text.
  static const std::array fields{
      field<IdText, &PositionKey::instrumentId>("instrumentId"),
      field<Text, &PositionKey::positionCode>("positionCode"),
  };
  static const RecordSchema schema{"struct PositionKey", fields};
  return schema;
}

template <>
const RecordSchema& record_schema<Position>() {
  // Position numbers use the strict Number kind, unlike Order's lenient one. positionKey is read
  // as a nested record through PositionKey's schema. takeProfit and stopLoss are kept as Raw.
  static const std::array fields{
      field<Text, &Position::uid>("uid"),
      field<Text, &Position::accountId>("accountId"),
      field<Record<PositionKey>, &Position::positionKey>("positionKey"),
      field<Number, &Position::quantity>("quantity"),
      field<Number, &Position::cost>("cost"),
      field<Number, &Position::costBasis>("costBasis"),
      field<Number, &Position::openCost>("openCost"),
      field<Number, &Position::marginRate>("marginRate"),
      field<Int64, &Position::time>("time"),
      field<Int64, &Position::modifiedTime>("modifiedTime"),
      field<Text, &Position::userLogin>("userLogin"),
      field<Raw, &Position::takeProfit>("takeProfit"),
      field<Raw, &Position::stopLoss>("stopLoss"),
      field<Text, &Position::symbol>("symbol"),
  };
  static const RecordSchema schema{"struct Position", fields};
  return schema;
}

template <>
const RecordSchema& record_schema<Instrument>() {
  // The precisions use Int32 and the increments use Number. additionalFields is read as a TextMap.
  static const std::array fields{
      field<IdText, &Instrument::id>("id"),
      field<Text, &Instrument::symbol>("symbol"),
      field<Text, &Instrument::description>("description"),
      field<Text, &Instrument::type>("type"),
      field<Text, &Instrument::subtype>("subtype"),
      field<Text, &Instrument::currency>("currency"),
      field<Int32, &Instrument::currencyPrecision>("currencyPrecision"),
      field<Int32, &Instrument::precision>("precision"),
      field<Number, &Instrument::pipsSize>("pipsSize"),
      field<Number, &Instrument::quantityIncrement>("quantityIncrement"),
      field<Int32, &Instrument::quantityPrecision>("quantityPrecision"),
      field<Number, &Instrument::priceIncrement>("priceIncrement"),
      field<Number, &Instrument::lotSize>("lotSize"),
      field<Number, &Instrument::multiplier>("multiplier"),
      field<Flag, &Instrument::open>("open"),
      field<Text, &Instrument::tradingHours>("tradingHours"),
      field<TextMap, &Instrument::additionalFields>("additionalFields"),
  };
  static const RecordSchema schema{"struct Instrument", fields};
  return schema;
}

template <>
const RecordSchema& record_schema<AccountMetrics>() {
  // Every metric uses the strict Number kind.
  static const std::array fields{
      field<Number, &AccountMetrics::availableFunds>("availableFunds"),
      field<Number, &AccountMetrics::openPl>("openPl"),
      field<Number, &AccountMetrics::equity>("equity"),
      field<Number, &AccountMetrics::initialMargin>("initialMargin"),
      field<Number, &AccountMetrics::maintenanceMargin>("maintenanceMargin"),
      field<Number, &AccountMetrics::netLiquidation>("netLiquidation"),
      field<Number, &AccountMetrics::cashWithoutLoan>("cashWithoutLoan"),
      field<Number, &AccountMetrics::stockBuyingPower>("stockBuyingPower"),
      field<Number, &AccountMetrics::settledFunds>("settledFunds"),
      field<Number, &AccountMetrics::dayClosedPl>("dayClosedPl"),
      field<Number, &AccountMetrics::dayNetPl>("dayNetPl"),
      field<Number, &AccountMetrics::dayOpenPl>("dayOpenPl"),
  };
  static const RecordSchema schema{"struct AccountMetrics", fields};
  return schema;
}

// read_value returns an engaged failure only on error, and json_read_error turns it into
// CoreError::Json. For example, null gives absent legs, while [] gives an engaged, empty vector.
Result<std::optional<std::vector<OrderLeg>>> read_order_legs(const json& value) {
  std::optional<std::vector<OrderLeg>> legs;
  if (auto failure = read_value<List<OrderLeg>>(JsonView(value), legs)) {
    return json_read_error(std::move(*failure));
  }
  return legs;
}

Result<std::optional<AccountMetrics>> read_account_metrics(const json& value) {
  std::optional<AccountMetrics> metrics;
  if (auto failure = read_value<Record<AccountMetrics>>(JsonView(value), metrics)) {
    return json_read_error(std::move(*failure));
  }
  return metrics;
}

Result<std::optional<PositionKey>> read_position_key(const json& value) {
  std::optional<PositionKey> key;
  if (auto failure = read_value<Record<PositionKey>>(JsonView(value), key)) {
    return json_read_error(std::move(*failure));
  }
  return key;
}

// Works from the raw text rather than a parsed nlohmann::json, which the header's duplicate-key
// and line-and-column reporting rely on.
Result<Instrument> read_instrument_text(std::string_view text) {
  return read_record_text<Instrument>(text);
}

// IdText never fails, per the header, so read_value's result is discarded and whatever text it
// stored is returned.
std::optional<std::string> optional_string_or_number(const json& value) {
  std::optional<std::string> text;
  (void)read_value<IdText>(JsonView(value), text);
  return text;
}

Result<std::optional<std::string>> optional_string_or_number_text(std::string_view text) {
  // A parse failure is forwarded as the error. It is the only way this function fails, since the
  // IdText read that follows has its result discarded.
  Result<TextNode> node = parse_text_node(text);
  if (!node.ok())
    return std::move(node).error();
  std::optional<std::string> id;
  (void)read_value<IdText>(JsonView(node.value()), id);
  return id;
}

// A value that is not a number is not an error here. read_value's failure is discarded and the
// number comes back absent, per the header.
std::optional<double> lenient_double(const json& value) {
  std::optional<double> number;
  (void)read_value<LenientNumber>(JsonView(value), number);
  return number;
}

}  // namespace tidedesk
