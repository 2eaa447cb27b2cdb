#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/trading/broker.h"
#include "core/trading/records.h"

namespace tidedesk::ibkr {

namespace tws {
class Client;
}

// The Interactive Brokers session record and Broker implementation. It is built at the end of a
// successful connect and shared (std::shared_ptr) by the session, the stream starter and the
// background threads; it lives until the last of them lets go.
//
// It holds three things, each usable from any thread:
//   - the shutdown flag, an atomic shared separately (the threads hold their own handles);
//     only disconnect sets it;
//   - the client slot, a mutex around the shared TWS client; disconnect empties it;
//   - the selected account id, under a reader-writer lock; switch_account replaces it.
// Each lock is held only to copy in or out, never while a TWS request runs, an update is sent
// or the other lock is held.
class IbkrBroker final : public Broker {
 public:
  IbkrBroker(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client,
             std::string account_id);
  ~IbkrBroker() override;

  // A new handle to the client, or CoreError::Config "IBKR client disconnected" once disconnect
  // has emptied the slot. The request that follows runs on the handle, without the lock.
  Result<std::shared_ptr<tws::Client>> client() const;

  // A copy of the selected account id, taken under the read lock.
  std::string account_id() const;

  // The shared shutdown flag.
  const std::shared_ptr<std::atomic<bool>>& shutdown() const { return shutdown_; }

  // The twelve broker operations against TWS. Every failure is a CoreError::Config; those that
  // need the client fail with the text of client() after disconnect.
  Result<std::string> place_order(const std::string& symbol, const std::string& side,
                                  const std::string& order_type, double quantity,
                                  std::optional<double> limit_price,
                                  const std::string& time_in_force,
                                  const std::optional<std::string>& position_effect,
                                  const std::optional<std::string>& instrument_id) override;
  Result<std::string> cancel_order(const std::string& account_id,
                                   const std::string& order_id) override;
  Result<std::string> close_position(const std::string& position_code,
                                     const std::string& symbol) override;
  Result<std::vector<SymbolMatch>> search_symbols(const std::string& text) override;
  Result<Instrument> instrument_details(const std::string& symbol) override;
  Status switch_account(const std::string& account_id) override;
  Status subscribe_market_data(const std::vector<std::string>& symbols) override;
  Result<std::vector<Position>> fetch_positions() override;
  Result<std::vector<Order>> fetch_orders() override;
  std::string_view broker_name() const override;
  Status request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  // Sets the shutdown flag and drops the record's share of the client (its last holder closes
  // the connection, which ends the subscriptions the threads read). Prints what it did.
  void disconnect() override;

 private:
  const std::shared_ptr<std::atomic<bool>> shutdown_;

  mutable std::mutex client_mu_;
  std::shared_ptr<tws::Client> client_;  // Guarded by client_mu_.

  mutable std::shared_mutex account_mu_;
  std::string account_id_;  // Guarded by account_mu_.
};

}  // namespace tidedesk::ibkr
