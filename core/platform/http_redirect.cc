/*
 * Uses libcurl's URL API to resolve a URL, optionally against a base, into its absolute form and a
 * lower-cased scheme/host/port origin. It then uses those origins to judge whether a redirect may
 * be followed. The default port is filled in, so an omitted port and the scheme's explicit default
 * compare equal.
 */
#include "core/platform/http_redirect.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>

namespace tidedesk::platform {
namespace {

std::string lower_case(std::string text) {
  // Casting through unsigned char keeps std::tolower defined for bytes above 0x7F.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  // libcurl allocates the text; it is copied, then released with curl_free. Any error gives
  // nullopt, for example when no host can be read.
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK)
    return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

bool UrlOrigin::same_as(const UrlOrigin& other) const {
  return scheme == other.scheme && host == other.host && port == other.port;
}

std::optional<ParsedHttpUrl> parse_http_url(const std::string& url, const std::string& base) {
  // curl_url_cleanup frees the handle on every return path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u)
    return std::nullopt;
  if (!base.empty() && curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  // The flags libcurl itself uses when it follows a Location.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  auto full = url_part(u.get(), CURLUPART_URL);
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  // CURLU_DEFAULT_PORT gives the scheme's port when none is written, e.g. "443" for https.
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!full || !scheme || !host || !port)
    return std::nullopt;
  return ParsedHttpUrl{std::move(*full), UrlOrigin{lower_case(std::move(*scheme)),
                                                   lower_case(std::move(*host)), std::move(*port)}};
}

bool redirect_allowed(const UrlOrigin& from, const UrlOrigin& to, bool same_origin_only) {
  // The scheme is checked first, so a target that is not http or https fails even when
  // same_origin_only is false.
  if (to.scheme != "http" && to.scheme != "https")
    return false;
  if (from.scheme == "https" && to.scheme == "http")
    return false;
  return !same_origin_only || from.same_as(to);
}

}  // namespace tidedesk::platform
