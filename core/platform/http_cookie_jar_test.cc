/*
 * Table-driven checks of how OriginCookieJar::store parses values and handles expiry, of origin
 * separation, of expiry at read time and of the size bounds, plus merged_cookie_header's ordering
 * and de-duplication.
 */
#include "core/platform/http_cookie_jar.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tidedesk::platform {
namespace {

using Clock = OriginCookieJar::Clock;

constexpr char kHome[] = "https://trade.example:443";

// Stores each value in order into one fresh jar at a single instant and reads back at that same
// instant, so every expiry compares against one now.
CookiePairs stored(const std::vector<std::string>& set_cookies) {
  OriginCookieJar jar;
  const auto now = Clock::now();
  for (const auto& value : set_cookies)
    jar.store(kHome, value, now);
  return jar.cookies_for(kHome, now);
}

TEST(OriginCookieJarTest, StoresSetCookieValuesByTheRules) {
  struct Case {
    const char* name;
    std::vector<std::string> set_cookies;
    CookiePairs expected;
  };
  // In "Secure; sid=abc" only the text before the first ';' is the pair, and "Secure" has no '=',
  // so the whole value is dropped although sid=abc follows.
  const Case cases[] = {
      {"attributes are not part of the pair", {"sid=abc; Path=/; HttpOnly"}, {{"sid", "abc"}}},
      {"blanks around name and value trimmed", {"  a b = c d ; Secure"}, {{"a b", "c d"}}},
      {"a replaced cookie keeps its place", {"a=1", "b=2", "a=3"}, {{"a", "3"}, {"b", "2"}}},
      {"Max-Age 0 deletes", {"sid=abc", "x=1", "sid=; Max-Age=0"}, {{"x", "1"}}},
      {"negative Max-Age deletes", {"sid=abc", "sid=abc; max-age=-5"}, {}},
      {"Expires in the past deletes",
       {"sid=abc", "sid=; Expires=Thu, 01 Jan 1970 00:00:01 GMT"},
       {}},
      {"Max-Age wins over a past Expires",
       {"sid=abc; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=60"},
       {{"sid", "abc"}}},
      {"unreadable Max-Age and Expires ignored",
       {"sid=abc; Max-Age=soon; Expires=never"},
       {{"sid", "abc"}}},
      {"far-off expiry kept", {"sid=abc; Max-Age=99999999999999999999999"}, {{"sid", "abc"}}},
      {"year 9999 kept", {"sid=abc; Expires=Fri, 31 Dec 9999 23:59:59 GMT"}, {{"sid", "abc"}}},
      {"no equals sign skipped", {"Secure; sid=abc", "plain"}, {}},
      {"empty name skipped", {"=v"}, {}},
      {"control characters skipped", {std::string("a=x\x01y"), std::string("b\x7f=1")}, {}},
      {"over 4096 bytes skipped",
       {"big=" + std::string(4094, 'x'), "fits=" + std::string(4092, 'y')},
       {{"fits", std::string(4092, 'y')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stored(c.set_cookies), c.expected);
  }
}

TEST(OriginCookieJarTest, EachOriginGetsOnlyItsOwnCookies) {
  OriginCookieJar jar;
  const auto now = Clock::now();
  jar.store("http://127.0.0.1:4000", "sid=home", now);
  // The Domain attribute is ignored: the cookie still goes back only to port 5000.
  jar.store("http://127.0.0.1:5000", "sid=other; Domain=127.0.0.1", now);
  // Same host and port, other scheme: a separate origin with its own cookies.
  jar.store("https://127.0.0.1:4000", "tls=1", now);
  EXPECT_EQ(jar.cookies_for("http://127.0.0.1:4000", now), (CookiePairs{{"sid", "home"}}));
  EXPECT_EQ(jar.cookies_for("http://127.0.0.1:5000", now), (CookiePairs{{"sid", "other"}}));
  EXPECT_EQ(jar.cookies_for("https://127.0.0.1:4000", now), (CookiePairs{{"tls", "1"}}));
  EXPECT_TRUE(jar.cookies_for("http://127.0.0.1:6000", now).empty());
}

TEST(OriginCookieJarTest, CookiesLeaveWhenTheyExpire) {
  OriginCookieJar jar;
  const auto now = Clock::now();
  jar.store(kHome, "short=1; Max-Age=10", now);
  jar.store(kHome, "long=1; Max-Age=1000", now);
  // Expiry is judged when reading: at 9 s both Max-Age values still hold, at 11 s the 10 s one has
  // lapsed.
  EXPECT_EQ(jar.cookies_for(kHome, now + std::chrono::seconds(9)).size(), 2u);
  EXPECT_EQ(jar.cookies_for(kHome, now + std::chrono::seconds(11)), (CookiePairs{{"long", "1"}}));
}

TEST(OriginCookieJarTest, AFloodOfCookiesStaysBounded) {
  OriginCookieJar jar;
  const auto now = Clock::now();
  // 1000 distinct names against a bound of 50: each store past 50 erases the front, leaving c950
  // to c999 in order.
  for (int i = 0; i < 1000; ++i)
    jar.store(kHome, "c" + std::to_string(i) + "=v", now);
  auto kept = jar.cookies_for(kHome, now);
  ASSERT_EQ(kept.size(), OriginCookieJar::kMaxCookiesPerOrigin);
  EXPECT_EQ(kept.front().first, "c950");  // the oldest went first
  EXPECT_EQ(kept.back().first, "c999");

  // kHome plus h0 to h62 fill the 64 origin slots; h63 evicts kHome, and after all 1000 the kept
  // 64 are h936 to h999.
  for (int i = 0; i < 1000; ++i)
    jar.store("https://h" + std::to_string(i) + ":443", "a=1", now);
  EXPECT_TRUE(jar.cookies_for(kHome, now).empty());
  EXPECT_TRUE(jar.cookies_for("https://h935:443", now).empty());
  EXPECT_EQ(jar.cookies_for("https://h936:443", now).size(), 1u);
}

TEST(MergedCookieHeaderTest, OnePairPerNameJarFirst) {
  struct Case {
    const char* name;
    CookiePairs jar;
    std::string own;
    std::string expected;
  };
  // In " ; x=1;" the blank pair and the empty tail after the last ';' are skipped, while "sid="
  // has a name and stays.
  const Case cases[] = {
      {"both empty", {}, "", ""},
      {"jar only", {{"a", "1"}, {"b", "2"}}, "", "a=1; b=2"},
      {"own only", {}, "x=1; y=2", "x=1; y=2"},
      {"own pairs the jar lacks follow", {{"a", "1"}}, "x=9", "a=1; x=9"},
      {"the jar's value wins", {{"sid", "new"}}, "sid=old; x=1", "sid=new; x=1"},
      {"empty own pairs dropped", {{"a", "1"}}, " ; x=1;", "a=1; x=1"},
      {"an own pair with an empty value kept", {}, "sid=", "sid="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merged_cookie_header(c.jar, c.own), c.expected);
  }
}

}  // namespace
}  // namespace tidedesk::platform
