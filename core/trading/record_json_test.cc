/*
 * Checks the JSON readers of the trading records by reading each record from a generic nlohmann
 * value and from text, and compares error texts exactly. Small helpers turn every read into one
 * string, either "(no error)" or the error message, so a single equality covers both success and
 * failure. The tests cover strict field kinds, the array form that reads fields by position,
 * lenient numbers, id texts that accept any JSON type, integer limits, unknown and repeated keys,
 * and the list readers. They also cover what only the text reader does: it reports duplicate keys,
 * gives line and column positions, and fails on unparsable input.
 */
#include "core/trading/record_json.h"

#include <cstdint>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tidedesk {
namespace {

using json = nlohmann::json;

// A CoreError that is not a JSON error still yields a string, but the prefix means it never equals
// an expected JSON message, so the comparison fails visibly.
std::string error_text(const CoreError& error) {
  const auto* json_error = error.get_if<CoreError::Json>();
  return json_error != nullptr ? json_error->message : "not a JSON error: " + error.message();
}

// Folds a generic-value read into one string: "(no error)" on success, otherwise the JSON error
// message.
template <class R>
std::string read_error(const json& value) {
  Result<R> read = read_record<R>(value);
  return read.ok() ? "(no error)" : error_text(read.error());
}

// Does the same for the text reader, whose messages end with the line and column of the error.
template <class R>
std::string text_error(std::string_view text) {
  Result<R> read = read_record_text<R>(text);
  return read.ok() ? "(no error)" : error_text(read.error());
}

// Every failing kind, as read from a generic value: the record, its input and the exact text.
TEST(RecordJsonTest, RefusedValuesGiveExactErrorTexts) {
  // Each case defers its read in a closure, so parsing and reading both run inside that case's
  // SCOPED_TRACE.
  struct Case {
    const char* name;
    std::function<std::string()> read;
    std::string expected;
  };
  // The closures capture a pointer to a string literal, which outlives the cases array.
  auto order = [](const char* text) {
    return [=] { return read_error<Order>(json::parse(text)); };
  };
  auto position = [](const char* text) {
    return [=] { return read_error<Position>(json::parse(text)); };
  };
  auto instrument = [](const char* text) {
    return [=] { return read_error<Instrument>(json::parse(text)); };
  };
  // The integer cases follow how the JSON library stores numbers. Values from 9223372036854775808
  // through 18446744073709551615 arrive as unsigned integers and give "invalid value".
  // 18446744073709551616 and -9223372036854775809 fit neither integer kind, so they arrive as
  // doubles and give "invalid type: floating point" in shortest double form. A float is refused
  // for i32 even when it is integral, as 2.0 shows.
  const Case cases[] = {
      {"strict number from string", position(R"({"quantity":"10"})"),
       R"(invalid type: string "10", expected f64)"},
      {"strict number from flag", position(R"({"quantity":true})"),
       "invalid type: boolean `true`, expected f64"},
      {"strict number from object", position(R"({"cost":{}})"), "invalid type: map, expected f64"},
      {"string escapes in error", position(R"({"quantity":"a\"b\n"})"),
       R"(invalid type: string "a\"b\n", expected f64)"},
      {"i64 from fraction", order(R"({"version":1.5})"),
       "invalid type: floating point `1.5`, expected i64"},
      {"i64 one above the largest", order(R"({"version":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 largest unsigned", order(R"({"createdTime":18446744073709551615})"),
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"i64 beyond the unsigned range", order(R"({"version":18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
      {"i64 below the smallest", order(R"({"version":-9223372036854775809})"),
       "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
      {"i64 from string", order(R"({"legCount":"2"})"),
       R"(invalid type: string "2", expected i64)"},
      {"i32 one above the largest", instrument(R"({"precision":2147483648})"),
       "invalid value: integer `2147483648`, expected i32"},
      {"i32 one below the smallest", instrument(R"({"quantityPrecision":-2147483649})"),
       "invalid value: integer `-2147483649`, expected i32"},
      {"i32 far above", instrument(R"({"precision":18446744073709551615})"),
       "invalid value: integer `18446744073709551615`, expected i32"},
      {"i32 from fraction", instrument(R"({"currencyPrecision":2.0})"),
       "invalid type: floating point `2.0`, expected i32"},
      {"i32 from array", instrument(R"({"precision":[]})"), "invalid type: sequence, expected i32"},
      {"text from integer", order(R"({"account":5})"),
       "invalid type: integer `5`, expected a string"},
      {"text from negative integer", order(R"({"status":-5})"),
       "invalid type: integer `-5`, expected a string"},
      {"flag from string", order(R"({"finalStatus":"yes"})"),
       R"(invalid type: string "yes", expected a boolean)"},
      {"legs from object", order(R"({"legs":{}})"), "invalid type: map, expected a sequence"},
      {"legs holding null", order(R"({"legs":[null]})"),
       "invalid type: unit value, expected struct OrderLeg"},
      {"legs holding a number", order(R"({"legs":[{}, 3]})"),
       "invalid type: integer `3`, expected struct OrderLeg"},
      {"leg with wrong text", order(R"({"legs":[{"instrument":false}]})"),
       "invalid type: boolean `false`, expected a string"},
      {"map value not a string", instrument(R"({"additionalFields":{"a":"x","b":5}})"),
       "invalid type: integer `5`, expected a string"},
      {"map from array", instrument(R"({"additionalFields":["a"]})"),
       "invalid type: sequence, expected a map"},
      {"position key from number", position(R"({"positionKey":5})"),
       "invalid type: integer `5`, expected struct PositionKey"},
      {"position key with wrong code", position(R"({"positionKey":{"positionCode":1}})"),
       "invalid type: integer `1`, expected a string"},
      {"order from string", order(R"("x")"), R"(invalid type: string "x", expected struct Order)"},
      {"order from null", order("null"), "invalid type: unit value, expected struct Order"},
      {"position from flag", position("true"),
       "invalid type: boolean `true`, expected struct Position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(), c.expected);
  }
}

// The array ["acc1", 7] fills account and orderId, the first two fields in declaration order, and
// the number 7 becomes the text "7". Every other field stays absent.
TEST(RecordJsonTest, ArrayFormReadsFieldsByPositionUpToTheFieldCount) {
  Result<Order> order = read_order(json::parse(R"(["acc1", 7])"));
  ASSERT_TRUE(order.ok());
  Order expected;
  expected.account = "acc1";
  expected.orderId = "7";
  EXPECT_EQ(order.value(), expected);

  struct Case {
    const char* name;
    std::size_t fields;
    std::function<std::string(const json&)> read;
    const char* record;
  };
  // Each count equals the number of fields declared for that record, for example 27 for Order.
  const Case cases[] = {
      {"Order", 27, read_error<Order>, "Order"},
      {"OrderLeg", 8, read_error<OrderLeg>, "OrderLeg"},
      {"Position", 14, read_error<Position>, "Position"},
      {"PositionKey", 2, read_error<PositionKey>, "PositionKey"},
      {"Instrument", 17, read_error<Instrument>, "Instrument"},
      {"AccountMetrics", 12, read_error<AccountMetrics>, "AccountMetrics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An array of exactly the field count, all null, is accepted because null leaves a field
    // absent. An empty array is accepted too, while one element past the count is refused with the
    // array's length in the message.
    EXPECT_EQ(c.read(json(std::vector<json>(c.fields, nullptr))), "(no error)");
    EXPECT_EQ(c.read(json::array()), "(no error)");
    EXPECT_EQ(c.read(json(std::vector<json>(c.fields + 1, nullptr))),
              fmt::format("invalid length {}, expected fewer elements in array", c.fields + 1));
  }
}

// Elements 0 to 4 fill uid, accountId, positionKey, quantity and cost. The nested positionKey is
// itself read in array form, the integer 2 becomes 2.0, and costBasis, past the end of the array,
// stays absent.
TEST(RecordJsonTest, ArrayFormAppliesEachFieldsKind) {
  Result<Position> position = read_position(json::parse(R"(["u1", "A1", ["17", "P9"], 2, 3.5])"));
  ASSERT_TRUE(position.ok());
  EXPECT_EQ(position->uid, "u1");
  EXPECT_EQ(position->positionKey, (PositionKey{"17", "P9"}));
  EXPECT_EQ(position->quantity, 2.0);
  EXPECT_EQ(position->cost, 3.5);
  EXPECT_FALSE(position->costBasis.has_value());

  // The fourth element is quantity, which is as strict in array form as in object form.
  EXPECT_EQ(read_error<Position>(json::parse(R"(["u1", "A1", null, "2"])")),
            R"(invalid type: string "2", expected f64)");
}

// An id text takes a string's content as it is, and any other non-null value as its compact JSON
// text: 1e20 becomes "1e+20", 2.0 keeps its ".0", and object keys come out sorted. Only null gives
// an absent id; the empty string is a present, empty id.
TEST(RecordJsonTest, IdTextsAcceptEveryJsonType) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"42", "42"},      {R"("abc")", "abc"},
      {"true", "true"},  {"[1, 2]", "[1,2]"},
      {"null", {}},      {"-7", "-7"},
      {"1.5", "1.5"},    {"2.0", "2.0"},
      {"1e20", "1e+20"}, {R"({"b":1,"a":[]})", R"({"a":[],"b":1})"},
      {R"("")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    json value = json::parse(c.input);
    EXPECT_EQ(optional_string_or_number(value), c.expected);
    // orderId and orderChainId follow the same rule as the standalone function.
    Result<Order> order = read_order(json{{"orderId", value}, {"orderChainId", value}});
    ASSERT_TRUE(order.ok());
    EXPECT_EQ(order->orderId, c.expected);
    EXPECT_EQ(order->orderChainId, c.expected);
    Result<std::optional<std::string>> from_text = optional_string_or_number_text(c.input);
    ASSERT_TRUE(from_text.ok());
    EXPECT_EQ(from_text.value(), c.expected);
  }
  // Text that does not parse gives an error instead of an id.
  Result<std::optional<std::string>> bad = optional_string_or_number_text("[1,");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(error_text(bad.error()).find("parse error"), std::string::npos);
}

// Lenient doubles take any JSON number, rounded to the nearest double, so 9007199254740993 becomes
// 9007199254740992.0. Every other type, strings included, becomes an absent value rather than an
// error. Order's quantity and limitPrice and OrderLeg's price use this rule, unlike the strict
// Position quantity refused above.
TEST(RecordJsonTest, LenientNumbersLeaveOtherTypesAbsent) {
  struct Case {
    const char* input;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"5", 5.0},
      {"-2", -2.0},
      {"1.25", 1.25},
      {"9007199254740993", 9007199254740992.0},
      {"18446744073709551615", 18446744073709551615.0},
      {R"("5")", {}},
      {"null", {}},
      {"true", {}},
      {"[1]", {}},
      {R"({"a":1})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    json value = json::parse(c.input);
    EXPECT_EQ(lenient_double(value), c.expected);
    Result<Order> order = read_order(json{{"quantity", value}, {"limitPrice", value}});
    ASSERT_TRUE(order.ok());
    EXPECT_EQ(order->quantity, c.expected);
    EXPECT_EQ(order->limitPrice, c.expected);
    Result<OrderLeg> leg = read_record<OrderLeg>(json{{"price", value}});
    ASSERT_TRUE(leg.ok());
    EXPECT_EQ(leg->price, c.expected);
  }
}

// The exact limits of i64 and i32 are read, in contrast to the one-past cases refused above.
TEST(RecordJsonTest, IntegerBoundariesAreAccepted) {
  Result<Order> order = read_order(json::parse(
      R"({"version":9223372036854775807,"legCount":-9223372036854775808,"createdTime":0})"));
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(order->version, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(order->legCount, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(order->createdTime, 0);

  Result<Instrument> instrument =
      read_instrument(json::parse(R"({"precision":2147483647,"currencyPrecision":-2147483648})"));
  ASSERT_TRUE(instrument.ok());
  EXPECT_EQ(instrument->precision, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(instrument->currencyPrecision, std::numeric_limits<std::int32_t>::min());
}

// The first leg's quantity "x" is dropped by the lenient rule while the record still reads. The
// second leg uses the array form, so 2 lands in price. instruments is kept as raw JSON, and a null
// status is absent.
TEST(RecordJsonTest, ReadsEveryKindOfAFullObject) {
  Result<Order> order = read_order(json::parse(R"({
    "account":"A1","orderId":101,"version":3,"finalStatus":false,"legs":[
      {"instrument":"EURUSD","positionEffect":"OPEN","price":1.1,"quantity":"x"},
      ["GBPUSD", null, 2]],
    "instruments":[{"symbol":"EURUSD"}],"createdTime":1700000000000,"status":null})"));
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(order->account, "A1");
  EXPECT_EQ(order->orderId, "101");
  EXPECT_EQ(order->version, 3);
  EXPECT_EQ(order->finalStatus, false);
  EXPECT_FALSE(order->status.has_value());
  ASSERT_TRUE(order->legs.has_value());
  ASSERT_EQ(order->legs->size(), 2u);
  EXPECT_EQ((*order->legs)[0].instrument, "EURUSD");
  EXPECT_EQ((*order->legs)[0].price, 1.1);
  EXPECT_FALSE((*order->legs)[0].quantity.has_value());
  EXPECT_EQ((*order->legs)[1].instrument, "GBPUSD");
  EXPECT_EQ((*order->legs)[1].price, 2.0);
  EXPECT_EQ(order->instruments, json::parse(R"([{"symbol":"EURUSD"}])"));
  EXPECT_EQ(order->createdTime, 1700000000000);

  Result<Instrument> instrument = read_instrument(json::parse(
      R"({"id":12,"symbol":"AAPL","open":true,"lotSize":1,"additionalFields":{"k":"v"}})"));
  ASSERT_TRUE(instrument.ok());
  EXPECT_EQ(instrument->id, "12");
  EXPECT_EQ(instrument->open, true);
  EXPECT_EQ(instrument->lotSize, 1.0);
  EXPECT_EQ(instrument->additionalFields,
            (std::unordered_map<std::string, std::string>{{"k", "v"}}));
}

// "Account" differs in case from "account", so it is an unknown key and its nested content is
// never read. The result equals a default Order, just as an empty object does.
TEST(RecordJsonTest, UnknownKeysAreSkippedWhateverTheyHold) {
  Result<Order> order = read_order(json::parse(R"({"Account":[[1,{"x":[null]}],{"y":{}}]})"));
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(order.value(), Order{});
  EXPECT_EQ(read_order(json::object()).value(), Order{});
}

TEST(RecordJsonTest, GenericValuesMeetKeysInByteOrder) {
  // "accountId" sorts before "quantity", so its error comes first from a generic value, while
  // text meets "quantity" first.
  const char* text = R"({"quantity":"x","accountId":5})";
  EXPECT_EQ(read_error<Position>(json::parse(text)),
            "invalid type: integer `5`, expected a string");
  // The column points at the last character of the offending value: the value "x" ends at column
  // 15.
  EXPECT_EQ(text_error<Position>(text),
            R"(invalid type: string "x", expected f64 at line 1 column 15)");
}

TEST(RecordJsonTest, RepeatedKeyInGenericValueTakesTheLast) {
  // The library keeps the last of repeated keys before the reader sees the value, so no duplicate
  // can be reported here, unlike with the text reader.
  Result<Instrument> instrument = read_instrument(json::parse(R"({"symbol":"A","symbol":"B"})"));
  ASSERT_TRUE(instrument.ok());
  EXPECT_EQ(instrument->symbol, "B");
}

// The records of an ORDERS body, in order; the first element that fails is the result.
Result<std::vector<Order>> read_orders(const json& body) {
  std::vector<Order> orders;
  // When read_records returns a failure, it becomes the Result's error; otherwise the filled
  // vector is returned.
  if (auto failure = read_records(JsonView(body), orders))
    return json_read_error(std::move(*failure));
  return orders;
}

TEST(RecordJsonTest, ListReaders) {
  // Elements may mix object and array forms; in ["A", 2] the 2 lands in orderId as "2".
  Result<std::vector<Order>> orders =
      read_orders(json::array({json::parse(R"({"orderId":"1"})"), json::parse(R"(["A", 2])")}));
  ASSERT_TRUE(orders.ok());
  ASSERT_EQ(orders->size(), 2u);
  EXPECT_EQ((*orders)[0].orderId, "1");
  EXPECT_EQ((*orders)[1].orderId, "2");
  EXPECT_TRUE(read_orders(json::array()).value().empty());

  // The second element fails first, so its error is returned and the trailing null is never
  // reported.
  Result<std::vector<Order>> failed = read_orders(json::array(
      {json::parse(R"({"orderId":"1"})"), json::parse(R"({"version":"v"})"), json(nullptr)}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(error_text(failed.error()), R"(invalid type: string "v", expected i64)");
  EXPECT_EQ(error_text(read_orders(json::array({json(nullptr)})).error()),
            "invalid type: unit value, expected struct Order");

  // The optional list readers treat JSON null as absent, an empty array as an empty list and any
  // other type as an error.
  EXPECT_FALSE(read_order_legs(json(nullptr)).value().has_value());
  EXPECT_EQ(read_order_legs(json::array()).value(), std::vector<OrderLeg>{});
  EXPECT_EQ(error_text(read_order_legs(json::object()).error()),
            "invalid type: map, expected a sequence");

  EXPECT_FALSE(read_account_metrics(json(nullptr)).value().has_value());
  // An empty array gives metrics with every field absent, since the array form may stop before the
  // field count.
  EXPECT_EQ(read_account_metrics(json::array()).value(), AccountMetrics{});
  AccountMetrics metrics;
  metrics.availableFunds = 1.0;
  metrics.openPl = -2.5;
  metrics.dayOpenPl = 3.0;
  // In array form the second element is openPl.
  EXPECT_EQ(read_account_metrics(json::parse(R"([1, -2.5])")).value()->openPl, -2.5);
  EXPECT_EQ(read_account_metrics(json::parse(R"({"availableFunds":1,"openPl":-2.5,"dayOpenPl":3})"))
                .value(),
            metrics);
  EXPECT_EQ(error_text(read_account_metrics(json("x")).error()),
            R"(invalid type: string "x", expected struct AccountMetrics)");
  EXPECT_EQ(error_text(read_account_metrics(json::parse(R"({"equity":"1"})")).error()),
            R"(invalid type: string "1", expected f64)");

  EXPECT_FALSE(read_position_key(json(nullptr)).value().has_value());
  // The key's instrumentId accepts a number as its text, while positionCode accepts only strings,
  // as the error cases above show.
  EXPECT_EQ(read_position_key(json::parse(R"([7, "C"])")).value(), (PositionKey{"7", "C"}));
  EXPECT_EQ(error_text(read_position_key(json(1.5)).error()),
            "invalid type: floating point `1.5`, expected struct PositionKey");
}

// Unlike a generic value, text keeps repeated keys visible, and a repeated known field is refused
// even when its first value was null. Positions name the last character of the offending token; in
// the first case the second "symbol" key ends at column 22.
TEST(RecordJsonTest, InstrumentFromTextReportsDuplicatesAndPositions) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Reading follows the order of the text, so a type error met before the repeat is the one
  // reported.
  const Case cases[] = {
      {"repeated known key", R"({"symbol":"A","symbol":"B"})",
       "duplicate field `symbol` at line 1 column 22"},
      {"repeated key on a later line", "{\n  \"symbol\": \"A\",\n  \"symbol\": \"B\"\n}",
       "duplicate field `symbol` at line 3 column 10"},
      {"repeated key even after null", R"({"precision":null,"precision":2})",
       "duplicate field `precision` at line 1 column 29"},
      {"error before the repeat wins", R"({"precision":"x","symbol":"A","symbol":"B"})",
       R"(invalid type: string "x", expected i32 at line 1 column 16)"},
      {"number out of range", R"({"precision": 2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 24"},
      {"number before a line end", "{\"lotSize\": \"1\"\n}",
       R"(invalid type: string "1", expected f64 at line 1 column 15)"},
      {"not a record", "5",
       "invalid type: integer `5`, expected struct Instrument at line 1 column 1"},
      {"map value", R"({"additionalFields":{"a":"b","c":[1]}})",
       "invalid type: sequence, expected a string at line 1 column 36"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_error<Instrument>(c.text), c.expected);
  }

  // Eighteen nulls are one more than Instrument's 17 fields. The error points at the closing
  // bracket, at column 5 + 17 × 5 + 1 = 91.
  std::string too_long = "[null";
  for (int i = 0; i < 17; ++i)
    too_long += ",null";
  too_long += "]";
  EXPECT_EQ(text_error<Instrument>(too_long),
            "invalid length 18, expected fewer elements in array at line 1 column 91");
}

TEST(RecordJsonTest, InstrumentFromTextReadsWhatGenericValuesRead) {
  // Duplicates are refused only among a record's own fields. Repeats in unknown keys, inside
  // takeProfit's raw JSON and in additionalFields are accepted with the last value kept. The
  // nested PositionKey below still reports its repeated positionCode.
  Result<Instrument> instrument = read_instrument_text(R"({
    "id": 5, "symbol": "EURUSD", "unknown": {"symbol": 1, "symbol": 2}, "unknown": 3,
    "additionalFields": {"k": "1", "k": "2"}, "pipsSize": 0.0001, "open": false})");
  ASSERT_TRUE(instrument.ok()) << instrument.error().message();
  EXPECT_EQ(instrument->id, "5");
  EXPECT_EQ(instrument->symbol, "EURUSD");
  EXPECT_EQ(instrument->pipsSize, 0.0001);
  EXPECT_EQ(instrument->open, false);
  EXPECT_EQ(instrument->additionalFields,
            (std::unordered_map<std::string, std::string>{{"k", "2"}}));

  Result<Position> position = read_record_text<Position>(
      R"({"positionKey":{"instrumentId":3},"takeProfit":{"a":1,"a":2},"stopLoss":[1]})");
  ASSERT_TRUE(position.ok());
  EXPECT_EQ(position->positionKey->instrumentId, "3");
  EXPECT_EQ(position->takeProfit, json::parse(R"({"a":2})"));
  EXPECT_EQ(text_error<Position>(R"({"positionKey":{"positionCode":"a","positionCode":"b"}})"),
            "duplicate field `positionCode` at line 1 column 49");
}

TEST(RecordJsonTest, InstrumentFromBadTextFailsWithTheParseError) {
  // Text that is not well-formed JSON fails with the library's parse error message, whether it is
  // empty, unfinished, followed by extra content or holding a bad literal.
  for (const char* text : {"", "{", R"({"symbol":"A"} x)", R"({"symbol":tru})"}) {
    SCOPED_TRACE(text);
    std::string error = text_error<Instrument>(text);
    EXPECT_EQ(error.rfind("[json.exception.parse_error", 0), 0u) << error;
  }
  // Nesting 100000 arrays deep fails with an error naming the recursion limit.
  std::string deep(100000, '[');
  EXPECT_NE(text_error<Instrument>(deep).find("recursion limit"), std::string::npos);
}

}  // namespace
}  // namespace tidedesk
