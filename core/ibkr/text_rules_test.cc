#include "core/ibkr/text_rules.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tidedesk::ibkr {
namespace {

TEST(IbkrTextRulesTest, ParsesDecimalNumbers) {
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {
      {"0", 0},
      {"12", 12},
      {"-3.5", -3.5},
      {"+2.25", 2.25},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"2.5e+1", 25},
      {".5", 0.5},
      {"5.", 5},
      {"007", 7},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-0", -0.0},
      {"inf", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
      {"INF", std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_decimal(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  for (const char* nan_text : {"nan", "NaN", "-nan", "+NAN"}) {
    SCOPED_TRACE(nan_text);
    auto got = parse_decimal(nan_text);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::isnan(*got));
  }
}

TEST(IbkrTextRulesTest, RefusesWhatIsNotADecimalNumber) {
  for (const char* text : {"", " 1", "1 ", "1,000", "1_000", "0x10", "e3", "1e", "1e+", ".", "+",
                           "-", "++1", "1.2.3", "abc", "infinit", "nan(1)", "1d", "USD"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_decimal(text).has_value());
  }
}

TEST(IbkrTextRulesTest, ParsesInt32) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"12", 12},
      {"+12", 12},
      {"-7", -7},
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1a", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_int32(c.text), c.want);
  }
}

TEST(IbkrTextRulesTest, UpperCases) {
  EXPECT_EQ(upper_case("PendingCancel"), "PENDINGCANCEL");
  EXPECT_EQ(upper_case(""), "");
}

}  // namespace
}  // namespace tidedesk::ibkr
