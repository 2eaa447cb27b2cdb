#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.h"

namespace tidedesk::platform {

// An ordered list of header pairs (name, value). Requests send them in list order; answers keep
// them in arrival order, duplicates included.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class HttpMethod { Get, Put, Post, Delete };

// Bodies read as text stop at this size.
inline constexpr std::size_t kMaxTextBodyBytes = 10 * 1024 * 1024;
// Bodies read as JSON stop at this size.
inline constexpr std::size_t kMaxJsonBodyBytes = 64 * 1024 * 1024;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  // Inserted values are not escaped by the caller; the agent percent-encodes only bytes that a
  // URL cannot hold (controls, blanks, non-ASCII and a few quote characters).
  std::string url;
  // The request's own headers. The agent adds Host, User-Agent and Content-Length (only when a
  // body is sent), and nothing else; its own jar's cookies join the request's Cookie header (see
  // make_http_agent).
  HeaderList headers;
  // No value: the request goes without body and without Content-Length. A value (also the empty
  // text) goes with a Content-Length header.
  std::optional<std::string> body;
  // The answer's body is taken up to this size (counted after gzip decoding) and dropped, with
  // the transfer stopped, as soon as it grows past it. A request whose answer is read as text
  // passes kMaxTextBodyBytes.
  std::size_t max_body_bytes = kMaxJsonBodyBytes;

  bool operator==(const HttpRequest&) const = default;
};

// One answer as received, after redirects were followed.
struct HttpResponse {
  int status = 0;
  // The URL of the answer: the last one fetched when redirects were followed.
  std::string url;
  // The final answer's headers (those of earlier redirect hops are not kept).
  HeaderList headers;
  // Every Set-Cookie value that the request's own origin (scheme, host and port of its URL) sent,
  // over all hops, in arrival order. Cookies of other origins stay in the agent's jar for theirs.
  std::vector<std::string> own_origin_set_cookies;
  // The body bytes, gzip (or x-gzip) content coding already removed; any other coding as it came.
  std::string body;
  // Set when the body could not be decoded; reading the body then fails with this text.
  std::optional<std::string> body_error;
  // Set when the body grew past the request's max_body_bytes (this value): the transfer was
  // stopped there and `body` is empty; reading the body then fails as too large.
  std::optional<std::size_t> body_over_limit;

  // Every value of the named header (names compared without regard to case), in arrival order.
  std::vector<std::string> header_values(std::string_view name) const;
};

// The outcome of one request: an answer (whose status may be a failing one) or a transport
// failure (no answer at all: name resolution, connection, TLS, redirect limit, malformed or
// truncated answer).
struct HttpReply {
  std::optional<HttpResponse> response;
  // The client's description of a transport failure; names the URL, the kind and the detail.
  std::string transport_error;

  // An answer with a status below 400.
  bool ok() const { return response.has_value() && response->status < 400; }
  // An answer with a status of 400 or more.
  bool failing_status() const { return response.has_value() && response->status >= 400; }
  // The client's description of a failure: the transport error, or "{url}: status code {status}"
  // for a failing status. Empty for a good answer.
  std::string failure_description() const;
};

// The whole body as text: at most kMaxTextBodyBytes, invalid UTF-8 replaced by U+FFFD. A longer
// body ("response body too large to read as text (over {} bytes)") or an undecodable one fails
// with CoreError::Io.
Result<std::string> read_body_text(const HttpResponse& response);

// The body as one JSON document: at most kMaxJsonBodyBytes, nothing but white space after it,
// nesting at most kMaxJsonDepth deep. Any failure is CoreError::Io of kind InvalidData,
// "Failed to read JSON: {reader's text}"; a longer body reads "Failed to read JSON: response body
// too large to read as JSON (over {} bytes)".
Result<nlohmann::json> read_body_json(const HttpResponse& response);

// The body's text for a JSON reader of the caller's own, or the error read_body_json gives for
// an undecodable or too large body. Refers into `response`.
Result<std::string_view> json_body_text(const HttpResponse& response);

// The I/O error that every failed JSON read of a body becomes: CoreError::Io of kind
// InvalidData, "Failed to read JSON: {reader_text}".
CoreError json_body_io_error(std::string_view reader_text);

// Percent-encodes the bytes of a URL that a URL may not hold: controls, blank, DEL, non-ASCII and
// the characters " < > ` ; everything else, '%' included, is kept.
std::string encode_url_text(std::string_view url);

// An HTTP/1.1 client with its settings, pool of idle connections and cookie jar, shared by every
// request started from it. Safe to use from several threads at once; each running request uses a
// connection of its own.
class HttpAgent {
 public:
  virtual ~HttpAgent() = default;
  // Sends one request and waits for the whole answer. Never throws.
  virtual HttpReply send(const HttpRequest& request) = 0;
};

struct HttpAgentSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer that receives no byte for this long fails ("{url}: no data received for 60 s").
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // Once an answer's first byte came, each slow_transfer_window must bring at least
  // min_bytes_per_second for each of its seconds, or the transfer fails ("{url}: transfer slower
  // than 1 KiB/s for 30 s"): a trickle cannot hold a request open for days.
  std::chrono::milliseconds slow_transfer_window{std::chrono::seconds(30)};
  std::size_t min_bytes_per_second = 1024;
  // One request, all its redirect hops included, ends within this ("{url}: no complete answer
  // within 90 s"): a server that keeps every limit above still cannot hold a request for hours.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(90)};
  // Request headers that, like the request's own Cookie header, go only to the request's own
  // origin: a redirect hop to another origin goes without them (names compared without case).
  std::vector<std::string> origin_only_headers;
  long max_redirects = 4;
  // Idle connections kept for reuse.
  std::size_t max_idle_per_host = 1;
  std::size_t max_idle_total = 100;
};

// The libcurl agent: no proxy (proxy variables of the environment are ignored), the given connect,
// stall, slow-transfer and whole-request limits and no other time-out, redirects followed up to the
// limit, TLS verified against the program's one trust store (core/platform/trust_store.h: the
// system's, or SSL_CERT_FILE / SSL_CERT_DIR), gzip answers decoded.
//
// Cookies: the agent keeps the cookies of every answer, hops included, per origin (scheme, host
// and port; see OriginCookieJar) and sends each origin only its own. A request carries at most
// one Cookie header: where the request puts its own, else after its headers, holding the jar's
// cookies for the hop's origin and then the request's own pairs whose names the jar lacks.
//
// Redirects stay safe: none goes to a scheme other than http and https or from https down to
// http, and a POST, PUT or DELETE is not followed out of its origin; such a redirect is the
// transport failure "{url}: redirect to another origin refused: {location}". A GET may follow a
// redirect to another origin, without the request's own Cookie header and origin-only headers.
// 301 and 302 turn a POST into a GET without body, 303 any method; 307 and 308 keep both.
std::shared_ptr<HttpAgent> make_http_agent(HttpAgentSettings settings);

}  // namespace tidedesk::platform
