#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tidedesk::platform {

using CookieClock = std::chrono::system_clock;

// Longer cookie lives are cut to this (about 30 years), which keeps the clock's arithmetic in
// range.
inline constexpr std::chrono::seconds kLongestCookieLife{1'000'000'000};

// `s` without the spaces and tabs (RFC 6265's WSP) at either end.
std::string_view trim_cookie_space(std::string_view s);

// A cookie date as RFC 6265 (5.1.1) reads it: the tokens between delimiters give the first
// hh:mm:ss time, day of month, month name and year found, in any order, so the forms of RFC 1123
// ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime
// ("Sun Nov  6 08:49:37 1994") are all read; two-digit years 70-99 are 19xx, 00-69 20xx. Nothing
// for a date that lacks a part, is out of range (a year before 1601, a 25th hour) or does not
// exist (30 February). Always UTC; the zone text is not read.
std::optional<std::chrono::sys_seconds> parse_cookie_date(std::string_view text);

// When a cookie expires by the attributes of its Set-Cookie value (the text after the pair's
// first ';'), as RFC 6265 (5.2.1, 5.2.2, 5.3) says: the last readable Max-Age wins over any
// Expires, a Max-Age of 0 or less expires it at once, an unreadable Max-Age or Expires is
// ignored. Nothing: a session cookie, kept until the session ends. Far-off moments are cut to
// `now` + kLongestCookieLife and early ones to the clock's first moment.
std::optional<CookieClock::time_point> cookie_expiry(std::string_view attributes,
                                                     CookieClock::time_point now);

// Whether the attributes of a Set-Cookie value delete the cookie: it expires at or before `now`.
bool cookie_deleted(std::string_view attributes, CookieClock::time_point now);

}  // namespace tidedesk::platform
