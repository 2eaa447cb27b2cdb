/*
 * Keeps Set-Cookie pairs per exact origin string in two insertion-ordered vectors, and builds a
 * request's single Cookie header. store reads only the first pair and leaves the attributes to
 * cookie_expiry. It then deletes, replaces in place or appends, and drops the oldest entry at each
 * bound. cookies_for filters by expiry at read time, so an expired cookie stays stored, and counts
 * toward the bound, until it is replaced or evicted. merged_cookie_header takes cookies_for's
 * output and the request's own Cookie value.
 */
#include "core/platform/http_cookie_jar.h"

#include <algorithm>

#include "core/base/ascii.h"
#include "core/platform/cookie_expiry.h"

namespace tidedesk::platform {
namespace {

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Tab is allowed; any other byte below 0x20, and 0x7F, makes the whole Set-Cookie value
    // ignored.
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

}  // namespace

void OriginCookieJar::store(const std::string& origin, std::string_view set_cookie,
                            Clock::time_point now) {
  auto semi = set_cookie.find(';');
  std::string_view pair = set_cookie.substr(0, semi);
  auto eq = pair.find('=');
  if (eq == std::string_view::npos)
    return;
  std::string_view name = trim_cookie_space(pair.substr(0, eq));
  std::string_view value = trim_cookie_space(pair.substr(eq + 1));
  // Example: "big=" plus 4094 x's is 3 + 4094 = 4097 bytes and is dropped; "fits=" plus 4092 y's
  // is 4 + 4092 = 4096 and is kept.
  if (name.empty() || name.size() + value.size() > kMaxCookieBytes || has_control(name) ||
      has_control(value)) {
    return;
  }
  auto expires = cookie_expiry(
      semi == std::string_view::npos ? std::string_view() : set_cookie.substr(semi + 1), now);
  // With no readable expiry (nullopt) the cookie never counts as expired; one due exactly at now
  // already counts as expired.
  bool expired = expires && *expires <= now;

  // Origins match by exact string equality, so two spellings of one origin would become two
  // separate entries.
  auto home = std::find_if(origins_.begin(), origins_.end(),
                           [&](const OriginCookies& o) { return o.origin == origin; });
  if (home == origins_.end()) {
    // An expired cookie for an unknown origin has nothing to delete, so no empty entry is made for
    // it.
    if (expired)
      return;
    // Storing again to a known origin does not move it, so the front is the origin seen first, not
    // the one used least.
    if (origins_.size() >= kMaxOrigins)
      origins_.erase(origins_.begin());
    home = origins_.insert(origins_.end(), OriginCookies{origin, {}});
  }
  auto& cookies = home->cookies;
  auto same =
      std::find_if(cookies.begin(), cookies.end(), [&](const Cookie& c) { return c.name == name; });
  if (expired) {
    if (same != cookies.end())
      cookies.erase(same);
    return;
  }
  if (same != cookies.end()) {
    same->value = std::string(value);
    same->expires = expires;
    return;
  }
  if (cookies.size() >= kMaxCookiesPerOrigin)
    cookies.erase(cookies.begin());
  cookies.push_back(Cookie{std::string(name), std::string(value), expires});
}

CookiePairs OriginCookieJar::cookies_for(const std::string& origin, Clock::time_point now) const {
  CookiePairs pairs;
  auto home = std::find_if(origins_.begin(), origins_.end(),
                           [&](const OriginCookies& o) { return o.origin == origin; });
  if (home == origins_.end())
    return pairs;
  for (const Cookie& c : home->cookies) {
    if (!c.expires || *c.expires > now)
      pairs.emplace_back(c.name, c.value);
  }
  return pairs;
}

std::string merged_cookie_header(const CookiePairs& jar, std::string_view own) {
  std::string out;
  auto add = [&](std::string_view pair) {
    if (!out.empty())
      out += "; ";
    out += pair;
  };
  // Jar pairs go first, so a name the jar holds is always sent with the jar's value.
  for (const auto& [name, value] : jar)
    add(name + "=" + value);
  while (!own.empty()) {
    auto semi = own.find(';');
    std::string_view pair = trim_cookie_space(own.substr(0, semi));
    own = semi == std::string_view::npos ? std::string_view() : own.substr(semi + 1);
    // Without '=', find gives npos and the whole pair becomes the name. Own pairs that repeat each
    // other are not merged; only names the jar holds are dropped.
    std::string_view name = trim_cookie_space(pair.substr(0, pair.find('=')));
    bool in_jar =
        std::any_of(jar.begin(), jar.end(), [&](const auto& c) { return c.first == name; });
    if (!pair.empty() && !in_jar)
      add(pair);
  }
  return out;
}

}  // namespace tidedesk::platform
