/*
 * Checks the cookie date reader and the expiry rules against tables of inputs and expected
 * outcomes. Each row runs under a trace of its own text, so a failing row names itself. The date
 * table covers the three RFC 6265 forms, the two-digit year window, the ends of the accepted range
 * and dates that must be refused. The expiry table fixes one `now` and covers Max-Age against
 * Expires, ignored unreadable values, and the cutting of far and early moments.
 */
#include "core/platform/cookie_expiry.h"

#include <date/date.h>
#include <gtest/gtest.h>

namespace tidedesk::platform {
namespace {

using std::chrono::seconds;

// Builds the expected UTC moment from calendar fields through the date library's day count, so
// expected values never come from the parser under test; utc(1970, 1, 1, 0, 0, 0) is the epoch,
// zero seconds.
std::chrono::sys_seconds utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return std::chrono::time_point_cast<seconds>(
             date::sys_days(date::year{y} / date::month{m} / date::day{d})) +
         std::chrono::hours(hh) + std::chrono::minutes(mm) + seconds(ss);
}

TEST(CookieDateTest, ReadsTheFormsOfRfc6265) {
  const auto nov_6_1994 = utc(1994, 11, 6, 8, 49, 37);
  struct Case {
    const char* text;
    std::optional<std::chrono::sys_seconds> expected;
  };
  // By the two-digit window "06 Nov 70" reads as 1970 and "06 Nov 05" as 2005. The year 1601 is
  // the earliest accepted and 1600 is refused, while the 9999 row shows the far end still reads.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov_6_1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov_6_1994},
      {"Sun Nov  6 08:49:37 1994", nov_6_1994},
      {"sun, 6 NOVEMBER 1994 8:49:37", nov_6_1994},
      {"06 Nov 2069 08:49:37 GMT", utc(2069, 11, 6, 8, 49, 37)},
      {"06 Nov 70 00:00:00 GMT", utc(1970, 11, 6, 0, 0, 0)},
      {"06 Nov 05 00:00:00 GMT", utc(2005, 11, 6, 0, 0, 0)},
      {"Thu, 01 Jan 1970 00:00:00 GMT", utc(1970, 1, 1, 0, 0, 0)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", utc(9999, 12, 31, 23, 59, 59)},
      {"Mon, 01 Jan 1601 00:00:00 GMT", utc(1601, 1, 1, 0, 0, 0)},
      {"Sat, 30 Feb 2030 00:00:00 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},  // no 25th hour
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1600 08:49:37 GMT", std::nullopt},  // before 1601
      {"Sun, 06 Nov 1994 GMT", std::nullopt},           // no time
      {"Sun, 06 1994 08:49:37 GMT", std::nullopt},      // no month
      {"never", std::nullopt},
      {"", std::nullopt},
      {"Sun, 06 Nov 19945 08:49:37 GMT", std::nullopt},  // five-digit year
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cookie_date(c.text), c.expected);
  }
}

TEST(CookieExpiryTest, MaxAgeWinsAndUnreadableAttributesAreIgnored) {
  const CookieClock::time_point now = utc(2026, 6, 1, 12, 0, 0);
  const auto never = std::optional<CookieClock::time_point>();
  // A Max-Age of zero or less is expected as the clock's first moment rather than as `now`, so the
  // cookie is already past its expiry whatever `now` is.
  const auto at_once = std::optional(CookieClock::time_point::min());
  struct Case {
    const char* attributes;
    std::optional<CookieClock::time_point> expected;
  };
  // The last readable Max-Age wins: "Max-Age=60; Max-Age=0" expires at once, and "Max-Age=0;
  // Max-Age=x" stays at once because the unreadable second one is skipped. "+5" is not a readable
  // Max-Age. Both the year 9999 and the overlong number are cut to now + kLongestCookieLife.
  const Case cases[] = {
      {" Path=/; HttpOnly", never},
      {" Max-Age=0", at_once},
      {" max-age=-5", at_once},
      {" Max-Age=60", now + seconds(60)},
      {" Max-Age=soon; Expires=never", never},
      {" Max-Age=+5", never},
      {" Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60", now + seconds(60)},
      {" Max-Age=60; Max-Age=0", at_once},
      {" Max-Age=0; Max-Age=x", at_once},
      {" Expires=Thu, 01 Jan 1970 00:00:00 GMT", CookieClock::time_point(seconds(0))},
      {" EXPIRES = Mon, 01 Jun 2026 12:00:10 GMT ", now + seconds(10)},
      {" Expires=Mon, 01 Jan 1601 00:00:00 GMT", at_once},  // before the clock's first moment
      {" Expires=Fri, 31 Dec 9999 23:59:59 GMT", now + kLongestCookieLife},
      {" Max-Age=99999999999999999999999", now + kLongestCookieLife},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    EXPECT_EQ(cookie_expiry(c.attributes, now), c.expected);
  }
  // An expiry exactly at `now` counts as a deletion and one second later does not. An impossible
  // date is ignored, which leaves a session cookie that is not deleted.
  EXPECT_TRUE(cookie_deleted(" Expires=Mon, 01 Jun 2026 12:00:00 GMT", now));
  EXPECT_FALSE(cookie_deleted(" Expires=Mon, 01 Jun 2026 12:00:01 GMT", now));
  EXPECT_FALSE(cookie_deleted(" Expires=Sat, 30 Feb 2000 00:00:00 GMT", now));
}

}  // namespace
}  // namespace tidedesk::platform
