/*
 * Checks the value behaviour of the trading records, and the two properties of the JSON library
 * that the readers rely on.
 */
#include "core/trading/records.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

TEST(RecordsTest, DefaultJsonShapedRecordsHaveEveryFieldAbsent) {
  EXPECT_FALSE(Order{}.orderId.has_value());
  EXPECT_FALSE(Order{}.legs.has_value());
  EXPECT_FALSE(Position{}.positionKey.has_value());
  EXPECT_FALSE(Instrument{}.additionalFields.has_value());
  EXPECT_EQ(AccountMetrics{}, AccountMetrics{});
}

TEST(RecordsTest, EmptyLegsDifferFromAbsentLegs) {
  Order with_empty;
  // emplace makes legs present but empty, which compares unequal to an absent list.
  with_empty.legs.emplace();
  EXPECT_NE(with_empty, Order{});
  EXPECT_TRUE(with_empty.legs->empty());
}

TEST(RecordsTest, CopyOwnsNestedValues) {
  Position original;
  original.positionKey = PositionKey{"42", "P1"};
  original.takeProfit = nlohmann::json{{"price", 1.5}};
  Position copy = original;
  // Changing the copy's nested key and raw JSON must leave the original untouched, which shows
  // that the copy owns its own values.
  copy.positionKey->positionCode = "changed";
  (*copy.takeProfit)["price"] = 2.5;
  EXPECT_EQ(original.positionKey->positionCode, "P1");
  EXPECT_EQ((*original.takeProfit)["price"], 1.5);

  Order order;
  order.legs = std::vector<OrderLeg>{OrderLeg{.instrument = "EURUSD"}};
  Order order_copy = order;
  (*order_copy.legs)[0].instrument = "GBPUSD";
  EXPECT_EQ((*order.legs)[0].instrument, "EURUSD");
}

TEST(RecordsTest, TifAndTimeInForceAreIndependent) {
  Order order;
  order.tif = "GTC";
  order.timeInForce = "DAY";
  EXPECT_EQ(order.tif, "GTC");
  EXPECT_EQ(order.timeInForce, "DAY");
}

TEST(RecordsTest, FloatsMayHoldNotFiniteValues) {
  Position position;
  position.quantity = std::numeric_limits<double>::infinity();
  position.cost = std::nan("");
  EXPECT_TRUE(std::isinf(*position.quantity));
  EXPECT_TRUE(std::isnan(*position.cost));
}

// The readers and the JSON written from generic values rely on these two properties of the JSON
// library: object members are kept in byte-wise order of their keys, and the last of repeated keys
// is the one kept.
TEST(RecordsTest, JsonLibraryKeepsKeysInByteOrderAndLastDuplicate) {
  // Keys sort byte-wise: "B" (0x42) comes before "_" (0x5F), which comes before the lowercase
  // keys, and é, whose UTF-8 form starts with 0xC3, sorts after all ASCII keys. The repeated "a"
  // keeps its last value, 5.
  auto value = nlohmann::json::parse(R"({"b":1,"a":2,"B":3,"_":4,"a":5,"\u00e9":6,"ab":7})");
  std::vector<std::string> keys;
  for (auto& [key, _] : value.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "_", "a", "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(value["a"], 5);
  // dump writes the kept keys in the same order and emits é as raw UTF-8.
  EXPECT_EQ(value.dump(), R"({"B":3,"_":4,"a":5,"ab":7,"b":1,"é":6})");
}

}  // namespace
}  // namespace tidedesk
