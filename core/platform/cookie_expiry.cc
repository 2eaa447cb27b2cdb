/*
 * Works out when a cookie expires from the attribute part of a Set-Cookie line, following the RFC
 * 6265 steps its comments cite. cookie_expiry splits the attributes on ';', keeps the last usable
 * Max-Age and the last usable Expires, and lets Max-Age win when both are present.
 * parse_cookie_date splits a date on delimiter octets, and each token fills the first slot still
 * missing among time, day, month and year. Results are clamped to the clock's minimum and to
 * kLongestCookieLife past now. cookie_deleted reports an expiry at or before now.
 */
#include "core/platform/cookie_expiry.h"

#include <algorithm>
#include <array>

#include <date/date.h>

#include "core/base/ascii.h"

namespace tidedesk::platform {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 6265 5.1.1: the octets that separate the tokens of a cookie date.
bool is_date_delimiter(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Reads `min` to `max` digits at `at` (not followed by another digit) into `value`.
bool take_digits(std::string_view token, std::size_t& at, std::size_t min, std::size_t max,
                 int& value) {
  std::size_t n = 0;
  value = 0;
  // Reading stops at `max` digits. If another digit follows, the whole read fails, so `123` read
  // with a maximum of 2 is refused instead of being split.
  while (at + n < token.size() && is_digit(token[at + n]) && n < max) {
    value = value * 10 + (token[at + n] - '0');
    ++n;
  }
  if (n < min || (at + n < token.size() && is_digit(token[at + n])))
    return false;
  // at moves forward only on success.
  at += n;
  return true;
}

// A token that begins with a number of `min` to `max` digits, followed by a non-digit or nothing.
bool leading_number(std::string_view token, std::size_t min, std::size_t max, int& value) {
  // For example, `2024abc` read with 2 to 4 digits gives 2024, while `12345` fails.
  std::size_t at = 0;
  return take_digits(token, at, min, max, value);
}

bool time_of_day(std::string_view token, int& hour, int& minute, int& second) {
  std::size_t at = 0;
  auto colon = [&] { return at < token.size() && token[at++] == ':'; };
  // For example, `8:5:09` gives 8, 5 and 9. Characters after the seconds are allowed, because
  // nothing checks for the end of the token.
  return take_digits(token, at, 1, 2, hour) && colon() && take_digits(token, at, 1, 2, minute) &&
         colon() && take_digits(token, at, 1, 2, second);
}

// 1 to 12 for a token that begins with a month's three-letter name (any case), else 0.
unsigned month_number(std::string_view token) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  // Only the first three letters count, so `SEPTEMBER` and `sep` both give 9.
  if (token.size() < 3)
    return 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (equals_ignoring_ascii_case(token.substr(0, 3), kMonths[i]))
      return static_cast<unsigned>(i + 1);
  }
  return 0;
}

// RFC 6265 5.2.2: an optional '-' and digits; anything else is no Max-Age.
std::optional<long long> max_age_seconds(std::string_view text) {
  // `-0` is accepted and gives zero.
  bool negative = text.starts_with('-');
  if (negative)
    text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit))
    return std::nullopt;
  long long seconds = 0;
  for (char c : text)
    seconds = std::min<long long>(seconds * 10 + (c - '0'), kLongestCookieLife.count());
  return negative ? -seconds : seconds;
}

}  // namespace

std::string_view trim_cookie_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::chrono::sys_seconds> parse_cookie_date(std::string_view text) {
  std::optional<std::array<int, 3>> time;
  std::optional<int> day;
  std::optional<unsigned> month;
  std::optional<int> year;
  while (!text.empty()) {
    auto start = std::find_if_not(text.begin(), text.end(), is_date_delimiter);
    auto end = std::find_if(start, text.end(), is_date_delimiter);
    std::string_view token(start, end);
    // Drops the token and the delimiters before it. The delimiters after it are skipped on the
    // next pass.
    text.remove_prefix(static_cast<std::size_t>(end - text.begin()));
    // An empty token comes only from a run of trailing delimiters.
    if (token.empty())
      continue;
    int a = 0;
    int b = 0;
    int c = 0;
    // Each token fills only the first slot it matches, in the order time, day, month, year, and
    // each slot is filled once. A four-digit token fails the day check because a third digit
    // follows, so it falls through to the year.
    if (!time && time_of_day(token, a, b, c)) {
      time = std::array<int, 3>{a, b, c};
    } else if (!day && leading_number(token, 1, 2, a)) {
      day = a;
    } else if (!month && month_number(token) != 0) {
      month = month_number(token);
    } else if (!year && leading_number(token, 2, 4, a)) {
      year = a;
    }
  }
  if (!time || !day || !month || !year)
    return std::nullopt;
  int y = *year;
  // Two-digit years: 70 to 99 mean 19xx and 0 to 69 mean 20xx, so 69 gives 2069 and 70 gives 1970.
  if (y >= 70 && y <= 99)
    y += 1900;
  else if (y >= 0 && y <= 69)
    y += 2000;
  const auto [hour, minute, second] = *time;
  if (*day < 1 || *day > 31 || y < 1601 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{*month},
                           date::day{static_cast<unsigned>(*day)}};
  // ok() rejects days past the end of the month, such as day 31 in month 4, or day 29 in month 2
  // of a non-leap year.
  if (!ymd.ok())
    return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::seconds>(date::sys_days(ymd)) +
         std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
}

std::optional<CookieClock::time_point> cookie_expiry(std::string_view attributes,
                                                     CookieClock::time_point now) {
  std::optional<std::chrono::sys_seconds> expires;
  std::optional<long long> max_age;
  while (!attributes.empty()) {
    auto semi = attributes.find(';');
    std::string_view attribute = attributes.substr(0, semi);
    // Without another ';' this is the last attribute, and the loop ends after it.
    attributes = semi == std::string_view::npos ? std::string_view() : attributes.substr(semi + 1);
    auto eq = attribute.find('=');
    std::string_view name = trim_cookie_space(attribute.substr(0, eq));
    std::string_view value = eq == std::string_view::npos
                                 ? std::string_view()
                                 : trim_cookie_space(attribute.substr(eq + 1));
    // Names are compared without regard to case. A later usable value for the same name replaces
    // an earlier one, and an unusable value leaves the earlier one in place.
    if (equals_ignoring_ascii_case(name, "Max-Age")) {
      if (auto seconds = max_age_seconds(value))
        max_age = seconds;
    } else if (equals_ignoring_ascii_case(name, "Expires")) {
      if (auto at = parse_cookie_date(value))
        expires = at;
    }
  }
  if (max_age) {
    // A Max-Age of zero or less means already expired. It is given as the clock's minimum, which
    // is at or before any now.
    return *max_age <= 0 ? CookieClock::time_point::min() : now + std::chrono::seconds(*max_age);
  }
  if (!expires)
    return std::nullopt;
  // The clock spans about 1678 to 2262; a cookie date may lie beyond either end.
  const auto earliest = std::chrono::duration_cast<std::chrono::seconds>(
      CookieClock::time_point::min().time_since_epoch());
  const auto latest =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) + kLongestCookieLife;
  if (expires->time_since_epoch() <= earliest)
    return CookieClock::time_point::min();
  // Dates past now plus the longest cookie life are cut back to that point, which also keeps them
  // within the clock's range.
  if (expires->time_since_epoch() >= latest)
    return now + kLongestCookieLife;
  return CookieClock::time_point(expires->time_since_epoch());
}

bool cookie_deleted(std::string_view attributes, CookieClock::time_point now) {
  auto expiry = cookie_expiry(attributes, now);
  // An attribute list with neither a usable Max-Age nor a usable Expires has no expiry, so it is
  // never reported as deleted.
  return expiry && *expiry <= now;
}

}  // namespace tidedesk::platform
