/*
 * Checks the REST helpers against fixed cases: request-id numbers, random UUID form, instrument-id
 * parsing at the 64-bit edges, quantity signing and saturation as written JSON, exact close and
 * subscribe body texts, and symbol-search answers both read and refused. Each table test runs its
 * cases under SCOPED_TRACE, so a failure names its case.
 */
#include "core/dxtrade/rest.h"

#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tidedesk::dxtrade {
namespace {

TEST(RequestIdTest, NumberIsTheUuidModulo9000Plus1000) {
  struct Case {
    const char* name;
    UuidBytes uuid;
    int number;
  };
  UuidBytes all_ff;
  all_ff.fill(0xFF);
  UuidBytes low{};
  low[15] = 0x2A;  // 42
  UuidBytes two_bytes{};
  two_bytes[14] = 0x23;  // 0x2328 = 9000
  two_bytes[15] = 0x28;
  const Case cases[] = {
      {"zero", UuidBytes{}, 1000},
      {"small", low, 1042},
      {"exactly 9000", two_bytes, 1000},
      // 2^128 - 1 = 340282366920938463463374607431768211455, mod 9000 = 7455.
      {"largest", all_ff, 8455},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_id_number(c.uuid), c.number);
  }
  EXPECT_EQ(request_id(low, "track"), "gwt-uid-1042-track");
  EXPECT_EQ(request_id(low, ""), "gwt-uid-1042-");
}

TEST(RequestIdTest, RandomUuidsAreVersion4) {
  // The third group must start with the version digit 4, and the fourth with 8, 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    UuidBytes u = random_uuid_v4();
    std::string text = uuid_text(u);
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    int n = request_id_number(u);
    EXPECT_GE(n, 1000);
    EXPECT_LE(n, 9999);
    seen.insert(text);
  }
  // Twenty distinct texts show that each call draws fresh bytes.
  EXPECT_EQ(seen.size(), 20u);
  // A fixed UUID checks the hyphen positions and that bytes are printed in order as lower-case
  // hex.
  UuidBytes fixed{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef,
                  0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  EXPECT_EQ(uuid_text(fixed), "12345678-9abc-4def-8001-020304050607");
}

TEST(InstrumentIdTest, OnlySignedDecimalIntegersWithin64Bits) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      {"plain", "12345", 12345},
      {"plus", "+7", 7},
      {"minus zero", "-0", 0},
      {"negative", "-42", -42},
      {"leading zeros", "007", 7},
      {"largest", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"smallest", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"beyond 64 bits", "9223372036854775808", std::nullopt},
      {"letters", "12a", std::nullopt},
      {"leading blank", " 12", std::nullopt},
      {"trailing blank", "12 ", std::nullopt},
      {"sign alone", "-", std::nullopt},
      {"two signs", "+-5", std::nullopt},
      {"empty", "", std::nullopt},
      {"fraction", "1.0", std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_instrument_id(c.text), c.id);
  }
}

TEST(SignedQuantityTest, SellNegatesAndWholeNumbersAreIntegers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::string side;
    double quantity;
    std::string written;
  };
  const Case cases[] = {
      {"buy", "BUY", 100, "100"},
      {"sell", "SELL", 100, "-100"},
      {"sell fraction", "SELL", -2.5, "-2.5"},
      {"buy negative", "BUY", -3, "3"},
      {"buy zero", "BUY", 0, "0.0"},
      {"sell zero", "SELL", 0, "-0.0"},
      {"nan", "BUY", std::nan(""), "null"},
      {"lower-case sell", "sell", 5, "5"},
      {"fraction", "BUY", 0.25, "0.25"},
      {"huge saturates", "BUY", 1e300, "9223372036854775807"},
      {"infinity", "BUY", inf, "9223372036854775807"},
      {"sell infinity", "SELL", inf, "-9223372036854775808"},
      {"2^63 exactly negative", "SELL", 9223372036854775808.0, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signed_quantity(c.side, c.quantity).dump(), c.written);
  }
}

TEST(RestBodiesTest, CloseAndSubscribeBodies) {
  // The close body keeps insertion order, with positionKey first.
  EXPECT_EQ(close_position_body("ACC", "P1", "AAPL", "gwt-uid-1000-x"),
            R"({"positionKey":{"accountId":"ACC","positionCode":"P1","symbol":"AAPL"},)"
            R"("requestId":"gwt-uid-1000-x"})");
  EXPECT_EQ(close_position_body(std::nullopt, "P1", "AAPL", "r"),
            R"({"positionKey":{"positionCode":"P1","symbol":"AAPL"},"requestId":"r"})");
  EXPECT_EQ(instruments_subscribe_body({}), R"({"instruments":[]})");
  EXPECT_EQ(marketdata_subscribe_body({}), R"({"symbolsToAdd":[],"symbolsToRemove":[]})");
  EXPECT_EQ(instruments_subscribe_body({"B", "A"}), R"({"instruments":["B","A"]})");
  EXPECT_EQ(marketdata_subscribe_body({"B", "A"}),
            R"({"symbolsToAdd":["B","A"],"symbolsToRemove":[]})");
}

TEST(SymbolMatchesTest, ReadsSuggestAnswers) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<SymbolMatch> matches;
  };
  const Case cases[] = {
      {"no suggests key", R"({"other":1})", {}},
      {"empty list", R"({"suggests":[]})", {}},
      {"ids of every kind",
       R"({"suggests":[{"id":42,"name":"AAPL","description":"Apple","type":"STOCK"},)"
       R"({"id":"X1","name":"X"},{"id":null},{"name":"N"},{"id":true},{"id":[1,{"b":1,"a":2}]}]})",
       {{"42", "AAPL", "Apple", "STOCK"},
        {"X1", "X", std::nullopt, std::nullopt},
        {},
        {std::nullopt, "N", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt, std::nullopt},
        {R"([1,{"a":2,"b":1}])", std::nullopt, std::nullopt, std::nullopt}}},
      {"array forms",
       R"([[[7,"S","D","T"],["8"]]])",
       {{"7", "S", "D", "T"}, {"8", std::nullopt, std::nullopt, std::nullopt}}},
      {"unknown keys skipped",
       R"({"suggests":[{"zz":[1],"name":"A"}],"x":null})",
       {{std::nullopt, "A", std::nullopt, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto matches = read_symbol_matches(c.text);
    ASSERT_TRUE(matches.ok()) << matches.error().message();
    EXPECT_EQ(matches.value(), c.matches);
  }
}

TEST(SymbolMatchesTest, RefusesMalformedAnswers) {
  struct Case {
    const char* name;
    std::string text;
    std::string contains;
  };
  const Case cases[] = {
      {"suggests null", R"({"suggests":null})", "invalid type: unit value, expected a sequence"},
      {"suggests object", R"({"suggests":{}})", "invalid type: map, expected a sequence"},
      {"element not a record", R"({"suggests":[1]})",
       "invalid type: integer `1`, expected struct DxTradeSuggest"},
      {"name not text", R"({"suggests":[{"name":5}]})", "expected a string"},
      {"duplicate key", R"({"suggests":[{"name":"a","name":"b"}]})", "duplicate field `name`"},
      {"duplicate suggests", R"({"suggests":[],"suggests":[]})", "duplicate field `suggests`"},
      {"not json", "<html>", ""},
      {"answer is a string", R"("x")", "expected struct SuggestResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto matches = read_symbol_matches(c.text);
    ASSERT_FALSE(matches.ok());
    // Every refusal, even text that is not JSON at all, must come back as CoreError::Json. An
    // empty `contains` matches any message.
    const auto* json = matches.error().get_if<CoreError::Json>();
    ASSERT_NE(json, nullptr);
    EXPECT_NE(json->message.find(c.contains), std::string::npos) << json->message;
  }
}

}  // namespace
}  // namespace tidedesk::dxtrade
