/*
 * Implements DxTradeBroker's Broker operations as REST requests to base_url_ under "/api/", each
 * carrying the header list default_api_headers builds from the token, the tracking id and the
 * cookie map. Two helpers turn replies into results. text_result returns the body text or an HTTP
 * error. json_result parses the body and turns any JSON parse error into the "Failed to read JSON"
 * I/O error. place_order posts a pre-check whose outcome is only logged, then the order itself.
 * switch_account runs the shared switch exchange under the cookie lock and stores the new account
 * id only when it succeeds. The position and order fetches return empty lists without any request,
 * and disconnect does nothing.
 */
#include "core/dxtrade/dxtrade_broker.h"

#include <utility>

#include <fmt/format.h>

#include "core/base/debug.h"
#include "core/base/utf8.h"
#include "core/trading/record_json.h"

namespace tidedesk::dxtrade {
namespace {

using platform::HttpMethod;
using platform::HttpReply;

// The body text of an answer for a diagnostic line: "" when it cannot be read.
std::string body_or_empty(const platform::HttpResponse& response) {
  // Reading can fail, for example when a body declared as gzip does not decode; the log line then
  // shows nothing after the colon.
  auto text = platform::read_body_text(response);
  return text.ok() ? std::move(text).value() : std::string();
}

// The common end of the operations that answer with text.
Result<std::string> text_result(const HttpReply& reply) {
  // A reply is not ok on a transport failure, a refusal or a status of 400 or more, and
  // http_error_from turns each into CoreError::Http.
  if (!reply.ok())
    return http_error_from(reply);
  return platform::read_body_text(*reply.response);
}

// Reads the answer's body as JSON with `read` (text -> Result<T>); every
// failure becomes the "Failed to read JSON: {}" I/O error.
template <class Read>
auto json_result(const HttpReply& reply, Read read) -> decltype(read(std::string_view())) {
  if (!reply.ok())
    return http_error_from(reply);
  // The body is read under the JSON size limit the caller passed to send; a read failure is
  // returned unchanged.
  auto body = platform::json_body_text(*reply.response);
  if (!body.ok())
    return body.error();
  auto value = read(body.value());
  if (!value.ok()) {
    const CoreError& error = value.error();
    // Only CoreError::Json is rewritten. A duplicated "symbol" key, for example, comes back as the
    // I/O error "Failed to read JSON: duplicate field `symbol`". Other errors pass through as they
    // are.
    if (const auto* json = error.get_if<CoreError::Json>()) {
      return platform::json_body_io_error(json->message);
    }
    return error;
  }
  return value;
}

}  // namespace

DxTradeBroker::DxTradeBroker(DxTradeBrokerFields fields)
    : agent_(std::move(fields.agent)),
      base_url_(std::move(fields.base_url)),
      csrf_token_(std::move(fields.csrf_token)),
      tracking_id_(std::move(fields.tracking_id)),
      cookies_(std::move(fields.cookies)),
      account_id_(std::move(fields.account_id)),
      allow_live_(fields.allow_live) {}

// Only the cookie map needs the lock; the token, tracking id and base URL are const members.
platform::HeaderList DxTradeBroker::default_api_headers() const {
  std::lock_guard<std::mutex> guard(cookies_mu_);
  return api_headers(base_url_, csrf_token_, tracking_id_, cookie_header(cookies_));
}

std::optional<std::string> DxTradeBroker::account_id() const {
  std::lock_guard<std::mutex> guard(account_mu_);
  return account_id_;
}

CookieMap DxTradeBroker::cookies() const {
  std::lock_guard<std::mutex> guard(cookies_mu_);
  return cookies_;
}

HttpReply DxTradeBroker::send(HttpMethod method, std::string url,
                              const platform::HeaderList& headers, std::optional<std::string> body,
                              std::size_t max_body_bytes) const {
  // No lock is held while the request runs.
  return agent_->send(
      platform::HttpRequest{method, std::move(url), headers, std::move(body), max_body_bytes});
}

Result<std::string> DxTradeBroker::place_order(const std::string& symbol, const std::string& side,
                                               const std::string& order_type, double quantity,
                                               std::optional<double> limit_price,
                                               const std::string& time_in_force,
                                               const std::optional<std::string>& position_effect,
                                               const std::optional<std::string>& instrument_id) {
  OrderBodyArgs args;
  // Without a current account the body gets "accountId":"".
  args.account_id = account_id().value_or("");
  // The request id combines a fresh UUID with the tracking id. The tests' UUID with 42 in its last
  // byte and tracking id "trk" give "gwt-uid-1042-trk".
  args.request_id = request_id(uuid_source_(), tracking_id_);
  args.symbol = symbol;
  args.side = side;
  args.order_type = order_type;
  args.quantity = quantity;
  args.limit_price = limit_price;
  args.time_in_force = time_in_force;
  args.position_effect = position_effect;
  args.instrument_id = instrument_id;
  const std::string payload = order_body(args);
  // The headers are built once, so the pre-check and the order carry the same cookie line even if
  // a switch changes the map in between.
  const platform::HeaderList headers = default_api_headers();
  write_diagnostic_line(fmt::format("[order] payload: {}", payload));

  // The pre-check only informs; the order goes out whatever it answers.
  const std::string precheck_url = base_url_ + "/api/prospectiveMetrics/orders/single";
  write_diagnostic_line(fmt::format("[order] POST {} (pre-check)", precheck_url));
  HttpReply precheck = send(HttpMethod::Post, precheck_url, headers, payload);
  if (precheck.ok()) {
    // At most 500 characters of the answer are shown, counted as characters rather than bytes.
    write_diagnostic_line(fmt::format("[order] pre-check response: {}",
                                      cut_chars(body_or_empty(*precheck.response), 500)));
  } else {
    // The failure description names the URL and the status or transport failure, but not the
    // answer's body.
    write_diagnostic_line(
        fmt::format("[order] pre-check failed (continuing): {}", precheck.failure_description()));
  }

  const std::string order_url = base_url_ + "/api/orders/single";
  write_diagnostic_line(fmt::format("[order] POST {} (order)", order_url));
  // Only the order's own answer decides the result; a failing status becomes CoreError::Http.
  return text_result(send(HttpMethod::Post, order_url, headers, payload));
}

Result<std::string> DxTradeBroker::cancel_order(const std::string& account_id,
                                                const std::string& order_id) {
  // The caller's account id goes into the query, so a stale broker account does not affect a
  // cancel.
  return text_result(send(HttpMethod::Delete,
                          fmt::format("{}/api/orders/cancel?accountId={}&orderChainId={}",
                                      base_url_, account_id, order_id),
                          default_api_headers(), std::nullopt));
}

Result<std::string> DxTradeBroker::close_position(const std::string& position_code,
                                                  const std::string& symbol) {
  std::optional<std::string> account = account_id();
  // Two UUIDs are drawn, in this order. The first gives the request id's number and the second's
  // text takes the place of the tracking id, as in
  // "gwt-uid-1042-12345678-9abc-4def-8001-020304050607".
  const UuidBytes first = uuid_source_();
  const UuidBytes second = uuid_source_();
  // With no account the position key has no accountId member.
  std::string body =
      close_position_body(account, position_code, symbol, request_id(first, uuid_text(second)));
  return text_result(send(HttpMethod::Post, base_url_ + "/api/positions/close",
                          default_api_headers(), std::move(body)));
}

Result<std::vector<SymbolMatch>> DxTradeBroker::search_symbols(const std::string& text) {
  // The recorded target shows a space in the text arriving as "%20". The JSON size limit applies
  // because the answer is parsed.
  HttpReply reply = send(HttpMethod::Get, fmt::format("{}/api/suggest?text={}", base_url_, text),
                         default_api_headers(), std::nullopt, platform::kMaxJsonBodyBytes);
  return json_result(reply, [](std::string_view body) { return read_symbol_matches(body); });
}

Result<Instrument> DxTradeBroker::instrument_details(const std::string& symbol) {
  HttpReply reply = send(HttpMethod::Get,
                         fmt::format("{}/api/instruments/"
                                     "info?symbol={}&timezoneOffset=-300&withExDividends=true",
                                     base_url_, symbol),
                         default_api_headers(), std::nullopt, platform::kMaxJsonBodyBytes);
  return json_result(reply, [](std::string_view body) { return read_instrument_text(body); });
}

Status DxTradeBroker::switch_account(const std::string& account_id) {
  // The lambda confines the cookie lock to the switch exchange. The account lock is taken only
  // after the cookie lock is released, so the two are never held together.
  Status sent = [&] {
    std::lock_guard<std::mutex> guard(cookies_mu_);
    return dxtrade::switch_account(*agent_, base_url_, account_id, csrf_token_, cookies_);
  }();
  // On a transport failure the account id stays as it was. A failing status still counts as sent
  // and replaces the id.
  if (!sent.ok())
    return sent;
  std::lock_guard<std::mutex> guard(account_mu_);
  account_id_ = account_id;
  return {};
}

Status DxTradeBroker::subscribe_market_data(const std::vector<std::string>& symbols) {
  // Built once for both subscribe steps.
  const platform::HeaderList headers = default_api_headers();
  struct Step {
    std::string url;
    std::string body;
    const char* tag;
    const char* response_line;
    const char* failed_line;
  };
  const Step steps[] = {
      {base_url_ + "/api/instruments/subscribeInstrumentSymbols",
       instruments_subscribe_body(symbols), "[instruments]", "subscribe response",
       "subscribe failed"},
      {base_url_ + "/api/marketdata", marketdata_subscribe_body(symbols), "[quotes]",
       "marketdata subscribe response", "marketdata subscribe failed"},
  };
  // The second request goes out whatever became of the first.
  for (const Step& step : steps) {
    // debug_line takes a lambda, so nothing is formatted unless debug output is on.
    debug_line([&] { return fmt::format("{} PUT {} body={}", step.tag, step.url, step.body); });
    HttpReply reply = send(HttpMethod::Put, step.url, headers, step.body);
    if (reply.ok()) {
      std::string text = body_or_empty(*reply.response);
      debug_line([&] {
        return fmt::format("{} {}: {}", step.tag, step.response_line, cut_chars(text, 500));
      });
    } else {
      debug_line([&] {
        return fmt::format("{} {}: {}", step.tag, step.failed_line, reply.failure_description());
      });
    }
  }
  // Neither step's failure reaches the caller.
  return {};
}

Result<std::vector<Position>> DxTradeBroker::fetch_positions() { return std::vector<Position>{}; }

Result<std::vector<Order>> DxTradeBroker::fetch_orders() { return std::vector<Order>{}; }

std::string_view DxTradeBroker::broker_name() const { return "dxtrade"; }

Status DxTradeBroker::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
  const std::string url =
      fmt::format("{}/api/orders/historyToOrders?from={}&to={}", base_url_, from_ms, to_ms);
  debug_line([&] { return fmt::format("[orders] POST {}", url); });
  // An empty body rather than none, so the POST goes out with Content-Length: 0.
  HttpReply reply = send(HttpMethod::Post, url, default_api_headers(), std::string());
  if (reply.ok()) {
    debug_line([] { return std::string("[orders] historyToOrders request accepted"); });
    return {};
  }
  debug_line([&] {
    return fmt::format("[orders] historyToOrders failed: {}", reply.failure_description());
  });
  // No ORDERS push answers a refused or unanswered request: waiting for one would report
  // "no orders" for a history that was never asked for.
  return http_error_from(reply);
}

// Sends nothing and keeps the broker usable: operations called afterwards still send their
// requests.
void DxTradeBroker::disconnect() {}

}  // namespace tidedesk::dxtrade
