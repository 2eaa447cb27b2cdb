/*
 * Pins the exact text of write_order_json in four cases. One is an order with almost every key
 * null. One is a full order read through read_order and written back, which also checks lenient
 * reading and key filtering. One shows that non-finite and absent floats become null. The last
 * shows that a string which is not valid UTF-8 makes the writer fail.
 */
#include "core/trading/order_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/trading/record_json.h"

namespace tidedesk {
namespace {

// A failure is folded into the returned text, so a broken write shows up as its error message
// inside the EXPECT_EQ diff.
std::string written(const Order& order) {
  Result<std::string> text = write_order_json(order);
  return text.ok() ? text.value() : "error: " + text.error().message();
}

TEST(OrderJsonTest, WritesEveryKeyOfAnAlmostEmptyOrder) {
  Order order;
  order.orderId = "77";
  // An engaged but empty legs vector must be written as [], unlike the absent legs of the later
  // test, which give null.
  order.legs.emplace();
  EXPECT_EQ(written(order),
            "{\n"
            "  \"account\": null,\n"
            "  \"orderId\": \"77\",\n"
            "  \"orderCode\": null,\n"
            "  \"version\": null,\n"
            "  \"clientOrderId\": null,\n"
            "  \"actionCode\": null,\n"
            "  \"legCount\": null,\n"
            "  \"type\": null,\n"
            "  \"instrument\": null,\n"
            "  \"status\": null,\n"
            "  \"finalStatus\": null,\n"
            "  \"side\": null,\n"
            "  \"tif\": null,\n"
            "  \"legs\": [],\n"
            "  \"issueTime\": null,\n"
            "  \"transactionTime\": null,\n"
            "  \"orderChainId\": null,\n"
            "  \"quantity\": null,\n"
            "  \"limitPrice\": null,\n"
            "  \"averagePrice\": null,\n"
            "  \"filledQuantity\": null,\n"
            "  \"remainingQuantity\": null,\n"
            "  \"timeInForce\": null\n"
            "}");
}

TEST(OrderJsonTest, WritesAFullOrderWithLegs) {
  // The order is read through read_order, so the numeric orderId 12345 and orderChainId 9 arrive
  // as text and come back as "12345" and "9". The integer quantity 1500 comes back as 1500.0. The
  // keys instruments, createdTime, modifiedTime and lastFillTime are read but must not appear in
  // the output. The empty second leg gives a leg object whose eight keys are all null.
  Result<Order> read = read_order(nlohmann::json::parse(R"({
    "account":"D1","orderId":12345,"orderCode":"OC","version":-3,"clientOrderId":"c\"1\n",
    "actionCode":"NEW","legCount":2,"type":"LIMIT","instrument":"EUR/USD","status":"WORKING",
    "finalStatus":false,"side":"BUY","tif":"GTC","issueTime":"2023-11-14T22:13:20Z",
    "transactionTime":"t","orderChainId":9,"quantity":1500,"limitPrice":1.5,"averagePrice":0.25,
    "filledQuantity":0,"remainingQuantity":1e20,"timeInForce":"DAY",
    "instruments":[1],"createdTime":1,"modifiedTime":2,"lastFillTime":3,
    "legs":[{"instrument":"EUR/USD","positionEffect":"OPEN","price":1.1,"legRatio":1,
             "quantity":1500.5},
            {}]})"));
  ASSERT_TRUE(read.ok());
  Order order = read.value();
  (*order.legs)[1].price = std::numeric_limits<double>::infinity();
  // Each part of the expected text checks one rule. The quote and newline in clientOrderId are
  // escaped. 1e20 is written as 1e+20 in shortest form. legRatio 1 and filledQuantity 0 keep their
  // ".0". version -3 stays an integer.
  EXPECT_EQ(written(order),
            "{\n"
            "  \"account\": \"D1\",\n"
            "  \"orderId\": \"12345\",\n"
            "  \"orderCode\": \"OC\",\n"
            "  \"version\": -3,\n"
            "  \"clientOrderId\": \"c\\\"1\\n\",\n"
            "  \"actionCode\": \"NEW\",\n"
            "  \"legCount\": 2,\n"
            "  \"type\": \"LIMIT\",\n"
            "  \"instrument\": \"EUR/USD\",\n"
            "  \"status\": \"WORKING\",\n"
            "  \"finalStatus\": false,\n"
            "  \"side\": \"BUY\",\n"
            "  \"tif\": \"GTC\",\n"
            "  \"legs\": [\n"
            "    {\n"
            "      \"instrument\": \"EUR/USD\",\n"
            "      \"positionEffect\": \"OPEN\",\n"
            "      \"price\": 1.1,\n"
            "      \"legRatio\": 1.0,\n"
            "      \"quantity\": 1500.5,\n"
            "      \"filledQuantity\": null,\n"
            "      \"remainingQuantity\": null,\n"
            "      \"averagePrice\": null\n"
            "    },\n"
            "    {\n"
            "      \"instrument\": null,\n"
            "      \"positionEffect\": null,\n"
            "      \"price\": null,\n"
            "      \"legRatio\": null,\n"
            "      \"quantity\": null,\n"
            "      \"filledQuantity\": null,\n"
            "      \"remainingQuantity\": null,\n"
            "      \"averagePrice\": null\n"
            "    }\n"
            "  ],\n"
            "  \"issueTime\": \"2023-11-14T22:13:20Z\",\n"
            "  \"transactionTime\": \"t\",\n"
            "  \"orderChainId\": \"9\",\n"
            "  \"quantity\": 1500.0,\n"
            "  \"limitPrice\": 1.5,\n"
            "  \"averagePrice\": 0.25,\n"
            "  \"filledQuantity\": 0.0,\n"
            "  \"remainingQuantity\": 1e+20,\n"
            "  \"timeInForce\": \"DAY\"\n"
            "}");
}

TEST(OrderJsonTest, NotFiniteAndAbsentValuesAreNull) {
  Order order;
  // NaN and negative infinity must both come out as null.
  order.quantity = std::nan("");
  order.limitPrice = -std::numeric_limits<double>::infinity();
  // A true flag is written as a JSON bool. legs is never set, so it must be written as null rather
  // than [].
  order.finalStatus = true;
  std::string text = written(order);
  EXPECT_NE(text.find("\n  \"quantity\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"limitPrice\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"finalStatus\": true,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"legs\": null,\n"), std::string::npos);
  // The text ends at the closing brace, with no line end after it.
  EXPECT_EQ(text.back(), '}');
}

TEST(OrderJsonTest, InvalidUtf8TextIsAWriterFailure) {
  Order order;
  // A lone 0xFF byte can never occur in valid UTF-8, so the writer must refuse the text.
  order.account = "\xff";
  Result<std::string> text = write_order_json(order);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().is<CoreError::Json>());
}

}  // namespace
}  // namespace tidedesk
