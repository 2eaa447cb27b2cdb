/*
 * Checks epoch-millisecond formatting against a table: milliseconds dropped, empty text for
 * negative counts that are not whole seconds, a leap day, year 0 and "-0001", the switch to
 * "+10000" after 9999, the year limits of plus and minus 32767, and the int64 extremes.
 */
#include "core/trading/epoch_time.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

TEST(EpochTimeTest, FormatsEpochMillisecondsAsUtcText) {
  struct Case {
    std::int64_t ms;
    const char* expected;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-1, ""},
      {-1500, ""},
      {-86400000, "1969-12-31T00:00:00Z"},
      {1700000000000, "2023-11-14T22:13:20Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {-62167219200000, "0000-01-01T00:00:00Z"},
      {-62167219201000, "-0001-12-31T23:59:59Z"},
      {253402300799000, "9999-12-31T23:59:59Z"},
      {253402300800000, "+10000-01-01T00:00:00Z"},
      {971890963199000, "+32767-12-31T23:59:59Z"},
      {971890963200000, ""},
      {-1096193779200000, "-32767-01-01T00:00:00Z"},
      {-1096193779201000, ""},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const Case& c : cases) {
    // Names the input of any failing case.
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(format_epoch_ms_utc(c.ms), c.expected);
  }
}

}  // namespace
}  // namespace tidedesk
