#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidedesk::platform {

// The scheme, host and port of an http:// or https:// URL: what decides whether two URLs belong
// to one server.
struct UrlOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string port;    // the given one, or the scheme's default

  bool same_as(const UrlOrigin& other) const;
};

// An absolute URL and its origin.
struct ParsedHttpUrl {
  std::string url;
  UrlOrigin origin;
};

// Parses `url`; a relative one (a redirect's Location) is resolved against `base` first. Gives
// nothing when the result is not an absolute URL with a host.
std::optional<ParsedHttpUrl> parse_http_url(const std::string& url, const std::string& base = {});

// Whether a redirect from `from` to `to` may be followed: only to http or https, never from https
// down to http, and, for a request that carries a body or changes state (POST, PUT, DELETE),
// only within its own origin.
bool redirect_allowed(const UrlOrigin& from, const UrlOrigin& to, bool same_origin_only);

}  // namespace tidedesk::platform
