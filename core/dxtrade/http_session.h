#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/result.h"
#include "core/platform/http_client.h"

namespace tidedesk::dxtrade {

// The user agent of the DXtrade HTTP agent, sent on every request.
inline constexpr std::string_view kDxTradeUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";

// The browser hint headers that every DXtrade request carries.
inline constexpr std::string_view kSecChUa =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
inline constexpr std::string_view kSecChUaPlatform = R"("Linux")";

// The settings of the DXtrade HTTP agent: the client's defaults with the browser's user agent,
// and the CSRF token kept, like the cookies, to the origin of the request.
platform::HttpAgentSettings dxtrade_agent_settings();

// The connector's own cookies: name -> value, one value per name, names compared exactly. It keeps
// no domain, path, expiry or flag. Iteration order is unspecified.
using CookieMap = std::unordered_map<std::string, std::string>;

// Stores every Set-Cookie value that the request's own origin sent (HttpResponse::
// own_origin_set_cookies: the base URL's, for the connector's requests; another host met on a
// redirect keeps its cookies to itself), in answer order: the part before the first ';',
// split at its first '=' (a value without '=' is skipped), name and value trimmed of white
// space; a later value for a name replaces the earlier one. A value whose Max-Age is 0 or less,
// or whose Expires lies in the past (platform::cookie_expiry), removes the name instead; the
// other attributes are ignored.
void store_set_cookies(CookieMap& cookies, const platform::HttpResponse& response);

// The value of the connector's Cookie header: "name=value" entries joined by "; " in the map's
// iteration order; "" for an empty map.
std::string cookie_header(const CookieMap& cookies);

// The base URL with every trailing '/' removed.
std::string trim_base_url(std::string_view base_url);

// Whether `url` begins with `scheme` (such as "https://"), its letters in any case.
bool starts_with_scheme(std::string_view url, std::string_view scheme);

// The `base_url` setting as the connector uses it everywhere (requests, Origin, the stream's
// address): every trailing '/' removed and the scheme, which may be written in any case, in lower
// case. Fails with CoreError::Config when the scheme is not http or https, before anything is sent.
Result<std::string> dxtrade_base_url(std::string_view setting);

// The sixteen headers of every DXtrade REST request, in order, from the session's fields and the
// connector's Cookie header value. No pair is ever left out; empty values are sent empty.
platform::HeaderList api_headers(std::string_view base_url, std::string_view csrf_token,
                                 std::string_view tracking_id, std::string_view cookie_value);

// The failure of a request as CoreError::Http: for a failing status "HTTP {status} from {url}:
// {body text}" (the empty text when the body cannot be read), for a transport failure the HTTP
// client's own description. Only for replies that are not ok().
CoreError http_error_from(const platform::HttpReply& reply);

// The account-switch request: POST "{base_url}/api/accounts/switch?accountId={account_id}" with
// the REST headers less X-Atmosphere-tracking-id and without body. Any answer counts as success
// and has its Set-Cookie values stored into `cookies`; a failing status also writes the line
// "[auth] switch_account got {status} for account {id}: {body}" to standard error. Only a transport
// failure fails (CoreError::Http), leaving `cookies` unchanged. The caller gives the map for the
// whole call.
Status switch_account(platform::HttpAgent& agent, std::string_view base_url,
                      std::string_view account_id, std::string_view csrf_token, CookieMap& cookies);

}  // namespace tidedesk::dxtrade
