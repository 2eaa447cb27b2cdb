#include "core/trading/record_json.h"

#include <array>

#include <fmt/format.h>

#include "core/json/json_fast_fields.h"

namespace tidedesk {
namespace {

using json = nlohmann::json;
using namespace kinds;

constexpr std::array kOrderLegFields{
    fast_field<Text, &OrderLeg::instrument>("instrument"),
    fast_field<Text, &OrderLeg::positionEffect>("positionEffect"),
    fast_field<LenientNumber, &OrderLeg::price>("price"),
    fast_field<LenientNumber, &OrderLeg::legRatio>("legRatio"),
    fast_field<LenientNumber, &OrderLeg::quantity>("quantity"),
    fast_field<LenientNumber, &OrderLeg::filledQuantity>("filledQuantity"),
    fast_field<LenientNumber, &OrderLeg::remainingQuantity>("remainingQuantity"),
    fast_field<LenientNumber, &OrderLeg::averagePrice>("averagePrice"),
};

constexpr std::array kOrderFields{
    fast_field<Text, &Order::account>("account"),
    fast_field<IdText, &Order::orderId>("orderId"),
    fast_field<Text, &Order::orderCode>("orderCode"),
    fast_field<Int64, &Order::version>("version"),
    fast_field<Text, &Order::clientOrderId>("clientOrderId"),
    fast_field<Text, &Order::actionCode>("actionCode"),
    fast_field<Int64, &Order::legCount>("legCount"),
    fast_field<Text, &Order::type>("type"),
    fast_field<Text, &Order::instrument>("instrument"),
    fast_field<Text, &Order::status>("status"),
    fast_field<Flag, &Order::finalStatus>("finalStatus"),
    fast_field<Text, &Order::side>("side"),
    fast_field<Text, &Order::tif>("tif"),
    fast_field<List<OrderLeg>, &Order::legs>("legs"),
    fast_field<Text, &Order::issueTime>("issueTime"),
    fast_field<Text, &Order::transactionTime>("transactionTime"),
    fast_field<IdText, &Order::orderChainId>("orderChainId"),
    fast_field<LenientNumber, &Order::quantity>("quantity"),
    fast_field<LenientNumber, &Order::limitPrice>("limitPrice"),
    fast_field<LenientNumber, &Order::averagePrice>("averagePrice"),
    fast_field<LenientNumber, &Order::filledQuantity>("filledQuantity"),
    fast_field<LenientNumber, &Order::remainingQuantity>("remainingQuantity"),
    fast_field<Text, &Order::timeInForce>("timeInForce"),
    fast_field<Raw, &Order::instruments>("instruments"),
    fast_field<Int64, &Order::createdTime>("createdTime"),
    fast_field<Int64, &Order::modifiedTime>("modifiedTime"),
    fast_field<Int64, &Order::lastFillTime>("lastFillTime"),
};

constexpr std::array kPositionKeyFields{
    fast_field<IdText, &PositionKey::instrumentId>("instrumentId"),
    fast_field<Text, &PositionKey::positionCode>("positionCode"),
};

constexpr std::array kPositionFields{
    fast_field<Text, &Position::uid>("uid"),
    fast_field<Text, &Position::accountId>("accountId"),
    fast_field<Record<PositionKey>, &Position::positionKey>("positionKey"),
    fast_field<Number, &Position::quantity>("quantity"),
    fast_field<Number, &Position::cost>("cost"),
    fast_field<Number, &Position::costBasis>("costBasis"),
    fast_field<Number, &Position::openCost>("openCost"),
    fast_field<Number, &Position::marginRate>("marginRate"),
    fast_field<Int64, &Position::time>("time"),
    fast_field<Int64, &Position::modifiedTime>("modifiedTime"),
    fast_field<Text, &Position::userLogin>("userLogin"),
    fast_field<Raw, &Position::takeProfit>("takeProfit"),
    fast_field<Raw, &Position::stopLoss>("stopLoss"),
    fast_field<Text, &Position::symbol>("symbol"),
};

constexpr std::array kInstrumentFields{
    fast_field<IdText, &Instrument::id>("id"),
    fast_field<Text, &Instrument::symbol>("symbol"),
    fast_field<Text, &Instrument::description>("description"),
    fast_field<Text, &Instrument::type>("type"),
    fast_field<Text, &Instrument::subtype>("subtype"),
    fast_field<Text, &Instrument::currency>("currency"),
    fast_field<Int32, &Instrument::currencyPrecision>("currencyPrecision"),
    fast_field<Int32, &Instrument::precision>("precision"),
    fast_field<Number, &Instrument::pipsSize>("pipsSize"),
    fast_field<Number, &Instrument::quantityIncrement>("quantityIncrement"),
    fast_field<Int32, &Instrument::quantityPrecision>("quantityPrecision"),
    fast_field<Number, &Instrument::priceIncrement>("priceIncrement"),
    fast_field<Number, &Instrument::lotSize>("lotSize"),
    fast_field<Number, &Instrument::multiplier>("multiplier"),
    fast_field<Flag, &Instrument::open>("open"),
    fast_field<Text, &Instrument::tradingHours>("tradingHours"),
    fast_field<TextMap, &Instrument::additionalFields>("additionalFields"),
};

constexpr std::array kAccountMetricsFields{
    fast_field<Number, &AccountMetrics::availableFunds>("availableFunds"),
    fast_field<Number, &AccountMetrics::openPl>("openPl"),
    fast_field<Number, &AccountMetrics::equity>("equity"),
    fast_field<Number, &AccountMetrics::initialMargin>("initialMargin"),
    fast_field<Number, &AccountMetrics::maintenanceMargin>("maintenanceMargin"),
    fast_field<Number, &AccountMetrics::netLiquidation>("netLiquidation"),
    fast_field<Number, &AccountMetrics::cashWithoutLoan>("cashWithoutLoan"),
    fast_field<Number, &AccountMetrics::stockBuyingPower>("stockBuyingPower"),
    fast_field<Number, &AccountMetrics::settledFunds>("settledFunds"),
    fast_field<Number, &AccountMetrics::dayClosedPl>("dayClosedPl"),
    fast_field<Number, &AccountMetrics::dayNetPl>("dayNetPl"),
    fast_field<Number, &AccountMetrics::dayOpenPl>("dayOpenPl"),
};

// Days since 1970-01-01 to a proleptic Gregorian civil date.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// The range of years that the time text can hold.
constexpr std::int64_t kMinYear = -32767;
constexpr std::int64_t kMaxYear = 32767;

}  // namespace

template <>
const RecordSchema& record_schema<OrderLeg>() {
  static const RecordSchema schema{"struct OrderLeg", kOrderLegFields,
                                   &read_fields_fast<kOrderLegFields>};
  return schema;
}
template <>
const RecordSchema& record_schema<Order>() {
  static const RecordSchema schema{"struct Order", kOrderFields, &read_fields_fast<kOrderFields>};
  return schema;
}
template <>
const RecordSchema& record_schema<PositionKey>() {
  static const RecordSchema schema{"struct PositionKey", kPositionKeyFields,
                                   &read_fields_fast<kPositionKeyFields>};
  return schema;
}
template <>
const RecordSchema& record_schema<Position>() {
  static const RecordSchema schema{"struct Position", kPositionFields,
                                   &read_fields_fast<kPositionFields>};
  return schema;
}
template <>
const RecordSchema& record_schema<Instrument>() {
  static const RecordSchema schema{"struct Instrument", kInstrumentFields,
                                   &read_fields_fast<kInstrumentFields>};
  return schema;
}
template <>
const RecordSchema& record_schema<AccountMetrics>() {
  static const RecordSchema schema{"struct AccountMetrics", kAccountMetricsFields,
                                   &read_fields_fast<kAccountMetricsFields>};
  return schema;
}

Result<std::vector<Order>> read_orders(const std::vector<json>& values) {
  if (values.size() > kMaxListRecords)
    return json_read_error(invalid_length(values.size(), "at most 100000 records", nullptr));
  std::vector<Order> orders(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto failure = read_record_view(JsonView(values[i]), orders[i])) {
      return json_read_error(std::move(*failure));
    }
  }
  return orders;
}

Result<std::optional<std::vector<OrderLeg>>> read_order_legs(const json& value) {
  std::optional<std::vector<OrderLeg>> legs;
  if (auto failure = List<OrderLeg>::read(JsonView(value), legs)) {
    return json_read_error(std::move(*failure));
  }
  return legs;
}

Result<std::optional<AccountMetrics>> read_account_metrics(const json& value) {
  std::optional<AccountMetrics> metrics;
  if (auto failure = Record<AccountMetrics>::read(JsonView(value), metrics)) {
    return json_read_error(std::move(*failure));
  }
  return metrics;
}

Result<std::optional<PositionKey>> read_position_key(const json& value) {
  std::optional<PositionKey> key;
  if (auto failure = Record<PositionKey>::read(JsonView(value), key)) {
    return json_read_error(std::move(*failure));
  }
  return key;
}

Result<Instrument> read_instrument_text(std::string_view text) {
  return read_record_text<Instrument>(text);
}

std::optional<std::string> optional_string_or_number(const json& value) {
  std::optional<std::string> text;
  (void)IdText::read(JsonView(value), text);
  return text;
}

Result<std::optional<std::string>> optional_string_or_number_text(std::string_view text) {
  Result<TextNode> node = parse_text_node(text);
  if (!node.ok())
    return std::move(node).error();
  std::optional<std::string> id;
  (void)IdText::read(JsonView(node.value()), id);
  return id;
}

std::optional<double> lenient_double(const json& value) {
  std::optional<double> number;
  (void)LenientNumber::read(JsonView(value), number);
  return number;
}

std::string format_epoch_ms_utc(std::int64_t ms) {
  const std::int64_t seconds = ms / 1000;
  const std::int64_t remainder = ms - seconds * 1000;
  // A negative remainder wraps to a nanosecond count that no instant has.
  const auto nanos = static_cast<std::uint32_t>(remainder * 1'000'000);
  std::int64_t day = seconds / 86400;
  if (seconds % 86400 < 0)
    --day;
  const std::int64_t second_of_day = seconds - day * 86400;
  const std::int64_t day_number = day + 719163;
  if (day_number < std::numeric_limits<std::int32_t>::min() ||
      day_number > std::numeric_limits<std::int32_t>::max() || nanos >= 2'000'000'000u) {
    return "";
  }
  const CivilDate date = civil_from_days(day);
  if (date.year < kMinYear || date.year > kMaxYear)
    return "";
  if (date.year >= 0 && date.year <= 9999) {
    // Written by hand: orders of every push message carry these times.
    char text[] = "0000-00-00T00:00:00Z";
    const auto put = [&](std::size_t at, std::int64_t value, int digits) {
      for (int i = digits - 1; i >= 0; --i, value /= 10)
        text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(0, date.year, 4);
    put(5, date.month, 2);
    put(8, date.day, 2);
    put(11, second_of_day / 3600, 2);
    put(14, second_of_day / 60 % 60, 2);
    put(17, second_of_day % 60, 2);
    return std::string(text, sizeof text - 1);
  }
  std::string year = date.year >= 0 && date.year <= 9999
                         ? fmt::format("{:04}", date.year)
                         : fmt::format("{}{:04}", date.year < 0 ? '-' : '+',
                                       date.year < 0 ? -date.year : date.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, date.month, date.day,
                     second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

}  // namespace tidedesk
