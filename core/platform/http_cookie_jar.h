#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidedesk::platform {

using CookiePairs = std::vector<std::pair<std::string, std::string>>;

// The HTTP agent's own cookies, kept per origin ("scheme://host:port"): a cookie goes back only
// to the origin that set it, never to another port or scheme of the same host nor to another
// host through a Domain attribute. Within an origin it follows RFC 6265 for the pair, Max-Age and
// Expires; Path is not kept apart, and Secure needs no check since a cookie set over https goes
// back only to https. Not thread-safe: the agent guards it.
class OriginCookieJar {
 public:
  using Clock = std::chrono::system_clock;

  // Bounds that a server cannot push past: the minimums that RFC 6265 asks a jar to hold.
  static constexpr std::size_t kMaxCookieBytes = 4096;  // name and value together
  static constexpr std::size_t kMaxCookiesPerOrigin = 50;
  static constexpr std::size_t kMaxOrigins = 64;

  // Stores one Set-Cookie value that `origin` sent. A value without '=' in its pair, with an empty
  // name, with control characters or over kMaxCookieBytes is ignored; an expired one deletes the
  // origin's cookie of that name. A replaced cookie keeps its place. Past the bounds the oldest
  // cookie (or origin) is dropped.
  void store(const std::string& origin, std::string_view set_cookie, Clock::time_point now);

  // The origin's unexpired cookies, in the order they were first set.
  CookiePairs cookies_for(const std::string& origin, Clock::time_point now) const;

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::optional<Clock::time_point> expires;  // none: until the agent goes
  };
  struct OriginCookies {
    std::string origin;
    std::vector<Cookie> cookies;
  };
  std::vector<OriginCookies> origins_;  // oldest first
};

// The value of the one Cookie header of a request: the jar's pairs, then those of the request's
// own Cookie value (pairs separated by ';') whose names the jar does not hold.
std::string merged_cookie_header(const CookiePairs& jar, std::string_view own);

}  // namespace tidedesk::platform
