#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/base/result.h"
#include "core/ibkr/threads.h"
#include "core/ibkr/tws/client.h"
#include "core/settings/settings.h"
#include "core/trading/broker.h"

namespace tidedesk::ibkr {

// TWS / IB Gateway address used when the setting gateway_address is absent.
inline constexpr const char* DEFAULT_GATEWAY_ADDRESS = "127.0.0.1:4002";
// TWS API client id used when the setting client_id is absent.
inline constexpr std::int32_t DEFAULT_CLIENT_ID = 2001;

// Where a connect goes: the settings' gateway address and client id, each the default above when
// the setting is absent. connect_ibkr adds its per-process count (below) to this client id.
struct GatewayTarget {
  std::string address;
  std::int32_t client_id = DEFAULT_CLIENT_ID;

  bool operator==(const GatewayTarget&) const = default;
};
GatewayTarget gateway_target(const BrokerConfig& broker);

// Connects to TWS or IB Gateway with the settings' broker and account tables, picks the account
// (the configured id when it is one of the managed accounts, else the first), applies the
// live-account guard, builds the first account state from the accounts, positions, open orders
// and account summary, and opens the order-update and P&L subscriptions. The session's broker
// is an IbkrBroker; its stream starter is start_streams.
//
// Every call adds the value of a process-wide counter to the client id and increments it, so a
// second connect in one process uses the id + 1. Blocks the calling thread; writes "[ibkr"
// lines to standard error. Failures are CoreError::Config, except the live-account guard
// (CoreError::LiveAccountGuard); nothing of a failed connect is kept.
Result<BrokerSession> connect_ibkr(const Config& config);

// The same with the TWS client's time limits given (tests shorten them).
Result<BrokerSession> connect_ibkr(const Config& config, const tws::ClientOptions& options);

// The body of the session's stream starter: creates the update channel, starts the position
// poller with the sending end and `parts`, and returns the receiving end with the poller's
// handle. Never fails; a thread that cannot be started is an internal failure.
Result<StreamHandles> start_streams(StreamParts parts);

}  // namespace tidedesk::ibkr
