#include "cli/probe_history.h"

#include <date/date.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace tidedesk::cli {
namespace {

using std::chrono::system_clock;

system_clock::time_point Utc(int y, unsigned m, unsigned d, int hh, int mm, int ss,
                             std::chrono::nanoseconds sub = {}) {
  auto day = date::sys_days(date::year(y) / date::month(m) / date::day(d));
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      day.time_since_epoch() + std::chrono::hours(hh) + std::chrono::minutes(mm) +
      std::chrono::seconds(ss) + sub));
}

std::int64_t Ms(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TEST(HistoryWindowTest, StartsAtNewYorkMidnightOfTheLocalDate) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    system_clock::time_point now;
    const char* zone;
    system_clock::time_point midnight;
    const char* from_text;
    const char* to_text;
  };
  const Case cases[] = {
      {"New York in winter", Utc(2026, 12, 15, 12, 34, 56, milliseconds(789)), "America/New_York",
       Utc(2026, 12, 15, 5, 0, 0), "2026-12-15 00:00:00 EST", "2026-12-15 07:34:56.789 -05:00"},
      {"Berlin in summer, microseconds", Utc(2026, 7, 1, 12, 0, 0, microseconds(1)),
       "Europe/Berlin", Utc(2026, 7, 1, 4, 0, 0), "2026-07-01 00:00:00 EDT",
       "2026-07-01 14:00:00.000001 +02:00"},
      {"Tokyo ahead of New York", Utc(2026, 12, 15, 20, 0, 0), "Asia/Tokyo",
       Utc(2026, 12, 16, 5, 0, 0), "2026-12-16 00:00:00 EST", "2026-12-16 05:00:00 +09:00"},
      {"UTC, nanoseconds", Utc(2026, 3, 8, 3, 0, 0, nanoseconds(123456789)), "UTC",
       Utc(2026, 3, 8, 5, 0, 0), "2026-03-08 00:00:00 EST", "2026-03-08 03:00:00.123456789 +00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = history_window(c.now, c.zone);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->from_ms, Ms(c.midnight));
    EXPECT_EQ(w->to_ms, Ms(c.now));
    EXPECT_EQ(w->from_text, c.from_text);
    EXPECT_EQ(w->to_text, c.to_text);
  }
  // Tokyo's date is a day ahead: the window starts after it ends, and is sent so.
  auto tokyo = history_window(cases[2].now, "Asia/Tokyo");
  EXPECT_GT(tokyo->from_ms, tokyo->to_ms);
  EXPECT_FALSE(history_window(cases[0].now, "Not/AZone").has_value());
}

TEST(HistoryWindowTest, LocalZoneComesFromTz) {
  struct Case {
    const char* tz;
    const char* want;
  };
  const Case cases[] = {
      {"Europe/Paris", "Europe/Paris"},
      {":Asia/Tokyo", "Asia/Tokyo"},
      {"", "UTC"},
      {"Not/AZone", "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(local_zone_name(), c.want);
  }
  unsetenv("TZ");
  EXPECT_FALSE(local_zone_name().empty());
}

}  // namespace
}  // namespace tidedesk::cli
