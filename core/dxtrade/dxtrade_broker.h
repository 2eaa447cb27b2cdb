#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dxtrade/http_session.h"
#include "core/dxtrade/rest.h"
#include "core/platform/http_client.h"
#include "core/trading/broker.h"

namespace tidedesk::dxtrade {

// What a successful DXtrade connect hands to its broker.
struct DxTradeBrokerFields {
  // The agent built by the connect; it shares its settings, idle connections
  // and cookie jar with every request started from it.
  std::shared_ptr<platform::HttpAgent> agent;
  std::string base_url;     // without trailing '/'
  std::string csrf_token;   // "" when the login page had none
  std::string tracking_id;  // "" when none was seen
  CookieMap cookies;
  std::optional<std::string> account_id;
  bool allow_live = false;
};

// The DXtrade session record and its Broker operations: JSON requests to the
// server's endpoints under "/api/" with the sixteen browser headers of
// default_api_headers.
//
// Built once at the end of a connect and shared through std::shared_ptr; any
// thread that holds it may call its operations at the same time. The cookie map
// and the current account id each sit behind a mutex of their own and the two
// are never held together; no request runs under a lock except the account
// switch, which holds the cookie lock for its whole exchange so that the map it
// reads is the map it updates.
class DxTradeBroker final : public Broker {
 public:
  explicit DxTradeBroker(DxTradeBrokerFields fields);

  // The 16 REST headers (Content-Type ... Origin, Referer, Cookie), built under
  // the cookie lock.
  platform::HeaderList default_api_headers() const;

  // Sends the pre-check and then the order; returns the order answer's body
  // text. Writes the
  // "[order]" lines to standard error always.
  Result<std::string> place_order(const std::string& symbol, const std::string& side,
                                  const std::string& order_type, double quantity,
                                  std::optional<double> limit_price,
                                  const std::string& time_in_force,
                                  const std::optional<std::string>& position_effect,
                                  const std::optional<std::string>& instrument_id) override;
  // Uses the given account id, not the broker's own.
  Result<std::string> cancel_order(const std::string& account_id,
                                   const std::string& order_id) override;
  Result<std::string> close_position(const std::string& position_code,
                                     const std::string& symbol) override;
  Result<std::vector<SymbolMatch>> search_symbols(const std::string& text) override;
  Result<Instrument> instrument_details(const std::string& symbol) override;
  // Fails only on a transport failure; a failing status is logged and the id is
  // replaced.
  Status switch_account(const std::string& account_id) override;
  // Never fails; failures are reported by debug lines only.
  Status subscribe_market_data(const std::vector<std::string>& symbols) override;
  Result<std::vector<Position>> fetch_positions() override;
  Result<std::vector<Order>> fetch_orders() override;
  std::string_view broker_name() const override;
  // The orders arrive later as push messages. Fails with CoreError::Http when the request gets a
  // status of 400 or more, is refused (a redirect out of its origin) or gets no answer.
  Status request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  void disconnect() override;

  const std::string& base_url() const { return base_url_; }
  const std::string& csrf_token() const { return csrf_token_; }
  const std::string& tracking_id() const { return tracking_id_; }
  bool allow_live() const { return allow_live_; }
  // Copies, each taken under its own lock.
  std::optional<std::string> account_id() const;
  CookieMap cookies() const;

  // Test seam: the source of the version-4 UUIDs behind request ids (the OS
  // random source by default). Set before the broker is shared.
  void set_uuid_source(std::function<UuidBytes()> source) { uuid_source_ = std::move(source); }

 private:
  // Sends one request. Answers are taken as text (up to platform::kMaxTextBodyBytes) unless the
  // caller reads them as JSON and passes platform::kMaxJsonBodyBytes.
  platform::HttpReply send(platform::HttpMethod method, std::string url,
                           const platform::HeaderList& headers, std::optional<std::string> body,
                           std::size_t max_body_bytes = platform::kMaxTextBodyBytes) const;

  const std::shared_ptr<platform::HttpAgent> agent_;
  const std::string base_url_;
  const std::string csrf_token_;
  const std::string tracking_id_;
  mutable std::mutex cookies_mu_;
  CookieMap cookies_;  // Guarded by cookies_mu_.
  mutable std::mutex account_mu_;
  std::optional<std::string> account_id_;  // Guarded by account_mu_.
  const bool allow_live_;
  std::function<UuidBytes()> uuid_source_ = random_uuid_v4;
};

}  // namespace tidedesk::dxtrade
