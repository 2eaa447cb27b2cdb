/*
 * Builds the HTTP side of the connector's session: the agent settings, a name-to-value cookie map
 * filled from Set-Cookie answers and written back as one Cookie header, the normalised base URL,
 * the fixed REST header list and the account-switch POST. switch_account ties these together. It
 * renders the map through cookie_header into api_headers, drops the tracking-id header and sends
 * the request. On any answer it passes the reply to store_set_cookies before it looks at the
 * status. Cookie names and values go through a local trimmer that strips ASCII and multi-byte
 * UTF-8 white space from both ends.
 */
#include "core/dxtrade/http_session.h"

#include <string>

#include <fmt/format.h>

#include "core/base/ascii.h"
#include "core/base/debug.h"
#include "core/platform/cookie_expiry.h"

namespace tidedesk::dxtrade {
namespace {

// The length of a Unicode white-space character at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  // Empty input gives 0, which is also what ends the trim loops below.
  if (s.empty())
    return 0;
  auto c = static_cast<unsigned char>(s[0]);
  // The ASCII space and the control range from tab to carriage return are one byte each.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D))
    return 1;
  // starts_with compares bytes, so a view shorter than the literal never matches and nothing past
  // its end is read.
  auto starts = [&](std::string_view p) { return s.starts_with(p); };
  if (starts("\xC2\x85") || starts("\xC2\xA0"))
    return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") ||
      starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) {
    return 3;
  }
  // U+2000 to U+200A.
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;
  }
  // Any other lead byte counts as not white space, including the first byte of other multi-byte
  // characters.
  return 0;
}

// The length of a Unicode white-space character at the end of `s`, or 0.
std::size_t trailing_space(std::string_view s) {
  // Tries suffixes of 1, 2 and 3 bytes, and a suffix counts only when leading_space consumes all
  // of it. For "v\xC2\x85" the 1-byte suffix gives 0 and the 2-byte suffix gives 2, so 2 bytes are
  // removed.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leading_space(s.substr(s.size() - n)) == n)
      return n;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  // Strips whole characters from the front until one is not white space. Inner white space stays,
  // so "  a b  " becomes "a b".
  while (std::size_t n = leading_space(s))
    s.remove_prefix(n);
  while (std::size_t n = trailing_space(s))
    s.remove_suffix(n);
  return s;
}

}  // namespace

platform::HttpAgentSettings dxtrade_agent_settings() {
  platform::HttpAgentSettings settings;
  settings.user_agent = std::string(kDxTradeUserAgent);
  settings.origin_only_headers = {"X-CSRF-Token"};
  return settings;
}

void store_set_cookies(CookieMap& cookies, const platform::HttpResponse& response) {
  // Read once, so that every Set-Cookie of one answer is judged against the same instant.
  const auto now = platform::CookieClock::now();
  for (const std::string& set_cookie : response.own_origin_set_cookies) {
    std::string_view text(set_cookie);
    // Without a ';', semi is npos, substr takes the whole text as the pair, and there are no
    // attributes that could delete the cookie.
    const auto semi = text.find(';');
    std::string_view pair = text.substr(0, semi);
    // Splits at the first '=', so "t=x=y==" stores name "t" with value "x=y==". A bare flag such
    // as "Secure" has no '=' and is skipped.
    auto eq = pair.find('=');
    if (eq == std::string_view::npos)
      continue;
    std::string name(trim_unicode_space(pair.substr(0, eq)));
    // A server deletes a cookie by setting it expired; it must not go back on the stream's
    // handshake or the account switch.
    if (semi != std::string_view::npos && platform::cookie_deleted(text.substr(semi + 1), now)) {
      // Erasing a name that is absent changes nothing, so a deletion never adds an entry.
      cookies.erase(name);
      continue;
    }
    // insert_or_assign lets a later Set-Cookie for the same name replace the earlier one, both
    // within one answer and across answers.
    cookies.insert_or_assign(std::move(name), std::string(trim_unicode_space(pair.substr(eq + 1))));
  }
}

std::string cookie_header(const CookieMap& cookies) {
  std::string out;
  for (const auto& [name, value] : cookies) {
    // The separator goes only between entries, so one cookie gives "sid=abc" with no trailing ";
    // ".
    if (!out.empty())
      out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string trim_base_url(std::string_view base_url) {
  // Removes every trailing '/', so "///" becomes "". dxtrade_base_url then refuses that result.
  while (base_url.ends_with('/'))
    base_url.remove_suffix(1);
  return std::string(base_url);
}

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  // A URL shorter than the scheme gives false; the comparison ignores only ASCII case.
  return url.size() >= scheme.size() &&
         equals_ignoring_ascii_case(url.substr(0, scheme.size()), scheme);
}

Result<std::string> dxtrade_base_url(std::string_view setting) {
  // Slashes are trimmed first, so the result never ends in '/'.
  std::string base = trim_base_url(setting);
  for (std::string_view scheme : {"https://", "http://"}) {
    if (starts_with_scheme(base, scheme)) {
      base.replace(0, scheme.size(), scheme);
      return base;
    }
  }
  return config_error("base_url must begin with http:// or https://");
}

platform::HeaderList api_headers(std::string_view base_url, std::string_view csrf_token,
                                 std::string_view tracking_id, std::string_view cookie_value) {
  auto s = [](std::string_view v) { return std::string(v); };
  return {
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"X-Requested-With", "XMLHttpRequest"},
      {"X-CSRF-Token", s(csrf_token)},
      {"X-Atmosphere-tracking-id", s(tracking_id)},
      {"Sec-CH-UA", s(kSecChUa)},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", s(kSecChUaPlatform)},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Origin", s(base_url)},
      {"Referer", fmt::format("{}/", base_url)},
      {"Cookie", s(cookie_value)},
  };
}

CoreError http_error_from(const platform::HttpReply& reply) {
  // Only an answer whose status is 400 or more gets the status text. No response at all, or a
  // response below 400, falls through to the client's failure description.
  if (reply.response && reply.response->status >= 400) {
    auto body = platform::read_body_text(*reply.response);
    return http_error(fmt::format("HTTP {} from {}: {}", reply.response->status,
                                  reply.response->url, body.ok() ? body.value() : std::string()));
  }
  return http_error(reply.failure_description());
}

Status switch_account(platform::HttpAgent& agent, std::string_view base_url,
                      std::string_view account_id, std::string_view csrf_token,
                      CookieMap& cookies) {
  platform::HttpRequest request;
  request.method = platform::HttpMethod::Post;
  request.url = fmt::format("{}/api/accounts/switch?accountId={}", base_url, account_id);
  // The tracking id is passed empty only because the next step removes that header.
  request.headers = api_headers(base_url, csrf_token, "", cookie_header(cookies));
  request.max_body_bytes = platform::kMaxTextBodyBytes;  // read only as text, on a failure
  // Removing the header after the list is built keeps the other fifteen in the order api_headers
  // gives them.
  std::erase_if(request.headers,
                [](const auto& h) { return h.first == "X-Atmosphere-tracking-id"; });

  platform::HttpReply reply = agent.send(request);
  // Returns before touching the map, so a transport failure leaves the cookies as they were.
  if (!reply.response)
    return http_error_from(reply);
  // Cookies are stored before the status check, so a refused switch still keeps its Set-Cookie
  // values.
  store_set_cookies(cookies, *reply.response);
  if (reply.response->status >= 400) {
    auto body = platform::read_body_text(*reply.response);
    write_diagnostic_line(fmt::format("[auth] switch_account got {} for account {}: {}",
                                      reply.response->status, account_id,
                                      body.ok() ? body.value() : std::string()));
  }
  // A failing status has only been logged, so the call still reports success.
  return {};
}

}  // namespace tidedesk::dxtrade
