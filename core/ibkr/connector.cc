/*
 * Connects to the gateway for the configured account, builds the first account state from its
 * answers, and returns the session with a deferred starter for the live streams. connect_ibkr
 * picks a client id by adding a process-wide counter to the configured one, connects, and fetches
 * the managed accounts, retrying only on a reset. It then chooses the account, applies the
 * live-account guard, and loads positions, open orders and the account summary before opening the
 * order-update and P&L streams. When called, the starter moves those streams into start_streams,
 * which runs a poller thread feeding an update channel.
 */
#include "core/ibkr/connector.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/debug.h"
#include "core/ibkr/ibkr_broker.h"
#include "core/ibkr/mapping.h"
#include "core/trading/state.h"

namespace tidedesk::ibkr {
namespace {

// Each connect in this process takes the next value, so two sessions made from the same
// configuration ask with different client ids.
std::atomic<std::uint32_t> CLIENT_ID_COUNTER{0};

// Managed-accounts attempts in all when the connection is reported reset.
constexpr int kManagedAccountsAttempts = 4;

// Matches the error text by substring and returns a suffix for the message, or "" when no known
// case applies.
std::string connect_hint(const std::string& error_text) {
  auto has = [&](const char* part) { return error_text.find(part) != std::string::npos; };
  if (has("fill whole buffer") || has("connection reset")) {
    return " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or "
           "handshake failed). Check that TWS is running and API connections are enabled.";
  }
  if (has("Connection refused") || has("No connection")) {
    return " \u2014 is TWS/Gateway running and accepting API connections?";
  }
  return "";
}

Result<std::vector<std::string>> managed_accounts(tws::Client& client) {
  // Only a reset is retried, at once and up to four attempts in all. Any other error, or a reset
  // on the fourth attempt, fails with that error's text.
  for (int attempt = 1;; ++attempt) {
    auto accounts = client.managed_accounts();
    if (accounts.ok())
      return std::move(accounts).value();
    const tws::TwsError& error = accounts.error();
    if (error.kind != tws::ErrorKind::ConnectionReset || attempt == kManagedAccountsAttempts) {
      return config_error(fmt::format("Failed to get managed accounts: {}", error.text));
    }
  }
}

}  // namespace

GatewayTarget gateway_target(const BrokerConfig& broker) {
  return {broker.gateway_address.value_or(DEFAULT_GATEWAY_ADDRESS),
          broker.client_id.value_or(DEFAULT_CLIENT_ID)};
}

Result<BrokerSession> connect_ibkr(const Config& config) {
  return connect_ibkr(config, tws::ClientOptions{});
}

Result<BrokerSession> connect_ibkr(const Config& config, const tws::ClientOptions& options) {
  const GatewayTarget target = gateway_target(config.broker);
  const std::string& address = target.address;
  const std::uint32_t offset = CLIENT_ID_COUNTER.fetch_add(1);
  // The sum is taken in unsigned arithmetic, so it stays defined when it wraps. With a configured
  // id of 7, the third connect in the process (offset 2) uses 9.
  const auto client_id =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(target.client_id) + offset);
  write_diagnostic_line(
      fmt::format("[ibkr] connecting to {} with client_id={}", address, client_id));

  auto connected = tws::Client::connect(address, client_id, options);
  if (!connected.ok()) {
    const std::string& text = connected.error().text;
    return config_error(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}",
                                    address, client_id, text, connect_hint(text)));
  }
  std::shared_ptr<tws::Client> client = std::move(connected).value();
  write_diagnostic_line(
      fmt::format("[ibkr] connected successfully (server_version={})", client->server_version()));

  auto codes = managed_accounts(*client);
  if (!codes.ok())
    return std::move(codes).error();
  if (codes->empty())
    return config_error("No managed accounts returned by TWS");

  // A configured id that is not among the managed accounts falls back to the first account
  // returned, with no error.
  std::string selected = codes->front();
  if (config.account.id) {
    for (const std::string& code : codes.value()) {
      if (code == *config.account.id) {
        selected = code;
        break;
      }
    }
  }

  AccountState state;
  std::vector<Account> available;
  for (const std::string& code : codes.value())
    available.push_back(account_from_code(code));
  state.apply(StateUpdate::Accounts{account_from_code(selected), std::move(available)});

  // Without allow_live, the connect stops unless the chosen account's paper_money is true; any
  // other value is refused before any data is fetched.
  if (!config.account.allow_live && state.current_account &&
      state.current_account->paper_money != true) {
    return CoreError(
        CoreError::LiveAccountGuard{state.current_account->id, state.current_account->paper_money});
  }

  // A report built on an answer that stopped or overflowed would show wrong figures, so these
  // fail the connect instead.
  auto positions = request_positions(*client, selected);
  if (!positions.ok())
    return config_error(positions.error().text);
  // An empty answer applies no update, which leaves the state's defaults in place.
  if (!positions->empty())
    state.apply(StateUpdate::Positions{selected, std::move(positions).value()});
  auto orders = fetch_open_orders(*client);
  if (!orders.ok())
    return config_error(orders.error().text);
  if (!orders->empty())
    state.apply(StateUpdate::Orders{selected, std::move(orders).value()});
  auto metrics = request_account_summary(*client, selected);
  if (!metrics.ok())
    return config_error(metrics.error().text);
  // A summary that returned no figures applies no metrics.
  if (metrics.value())
    state.apply(StateUpdate::AccountMetrics{std::move(*metrics.value()), selected});

  // The streams open only after the snapshot has loaded, and a failure of either stream fails the
  // whole connect.
  auto order_updates = client->order_updates();
  if (!order_updates.ok()) {
    return config_error(
        fmt::format("Failed to start order update stream: {}", order_updates.error().text));
  }
  auto pnl = client->pnl(selected, "");
  if (!pnl.ok()) {
    return config_error(fmt::format("Failed to start P&L stream: {}", pnl.error().text));
  }

  // The broker and the stream parts hold the same shutdown flag.
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto broker = std::make_shared<IbkrBroker>(shutdown, std::move(client), selected);
  auto parts = std::make_shared<StreamParts>(StreamParts{
      std::move(order_updates).value(), std::move(pnl).value(), broker, std::move(shutdown)});
  // The starter holds the parts behind a shared pointer and moves them out when it is called.
  return BrokerSession{std::move(state), std::move(broker),
                       StreamStarter([parts]() { return start_streams(std::move(*parts)); })};
}

Result<StreamHandles> start_streams(StreamParts parts) {
  auto [sender, receiver] = make_update_channel();
  auto shared_parts = std::make_shared<StreamParts>(std::move(parts));
  // The poller thread owns the sender, and the caller gets the receiver together with the thread
  // handle, which must be joined or detached before it is destroyed.
  std::thread poller = spawn_thread([sender = std::move(sender), shared_parts]() mutable {
    run_position_poller(std::move(sender), std::move(*shared_parts));
  });
  return StreamHandles{std::move(receiver), std::move(poller)};
}

}  // namespace tidedesk::ibkr
