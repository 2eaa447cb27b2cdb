/*
 * Table-driven checks of the text rules: integer parsing at both ends of the 32-bit range and on
 * malformed signs, spaces or characters, plus upper-casing of mixed and empty text.
 */
#include "core/ibkr/text_rules.h"

#include <gtest/gtest.h>

namespace tidedesk::ibkr {
namespace {

TEST(IbkrTextRulesTest, ParsesInt32) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  // The lowest value is written as -2147483647 - 1 because the literal 2147483648 does not fit in
  // int.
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
