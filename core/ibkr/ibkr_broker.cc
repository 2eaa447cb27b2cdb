/*
 * Builds the broker record and gives its two guarded reads. client() copies the shared client
 * pointer under client_mu_ and releases the lock before any request runs on it. account_id()
 * copies the id under a shared lock, so readers do not block each other.
 */
#include "core/ibkr/ibkr_broker.h"

#include <utility>

#include "core/ibkr/tws/client.h"

namespace tidedesk::ibkr {

IbkrBroker::IbkrBroker(std::shared_ptr<std::atomic<bool>> shutdown,
                       std::shared_ptr<tws::Client> client, std::string account_id)
    : shutdown_(std::move(shutdown)),
      client_(std::move(client)),
      account_id_(std::move(account_id)) {}

IbkrBroker::~IbkrBroker() = default;

Result<std::shared_ptr<tws::Client>> IbkrBroker::client() const {
  std::shared_ptr<tws::Client> handle;
  {
    std::lock_guard<std::mutex> lock(client_mu_);
    handle = client_;
  }
  // An empty slot means disconnect has already run.
  if (!handle)
    return config_error("IBKR client disconnected");
  return handle;
}

std::string IbkrBroker::account_id() const {
  std::shared_lock<std::shared_mutex> lock(account_mu_);
  return account_id_;
}

}  // namespace tidedesk::ibkr
