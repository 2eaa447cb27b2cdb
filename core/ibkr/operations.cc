// The twelve broker operations of IbkrBroker against TWS / IB Gateway.

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/base/debug.h"
#include "core/ibkr/ibkr_broker.h"
#include "core/ibkr/mapping.h"
#include "core/ibkr/text_rules.h"
#include "core/ibkr/tws/client.h"
#include "core/ibkr/tws/codec.h"

namespace tidedesk::ibkr {
namespace {

// Every contract built here is a stock routed to SMART in USD, whatever the symbol; place_order
// and instrument_details both use it, so neither can reach another security type.
tws::Contract stock_contract(const std::string& symbol) {
  tws::Contract contract;
  contract.symbol = symbol;
  contract.sec_type = "STK";
  contract.exchange = "SMART";
  contract.currency = "USD";
  return contract;
}

// Only the exact texts GTC and IOC pass through; GTD, lowercase gtc, the empty string and anything
// else become DAY.
std::string tif_for_order(const std::string& time_in_force) {
  if (time_in_force == "GTC" || time_in_force == "IOC")
    return time_in_force;
  return "DAY";
}

// The contract id becomes decimal text; an empty description is left unset rather than stored
// empty, and unknown security types come back as Other("...") from security_type_text.
SymbolMatch match_from_description(const tws::ContractDescription& description) {
  const tws::Contract& contract = description.contract;
  SymbolMatch match;
  match.id = std::to_string(contract.con_id);
  match.symbol = contract.symbol;
  if (!contract.description.empty())
    match.description = contract.description;
  match.type = security_type_text(contract.sec_type);
  return match;
}

// TWS separates trading-hours entries with ";"; they are shown joined with "; ".
std::optional<std::string> trading_hours_text(const std::string& hours) {
  // An empty hours text yields no value rather than an empty string.
  if (hours.empty())
    return std::nullopt;
  std::string out;
  std::size_t start = 0;
  // Each pass appends one entry, preceded by "; " from the second entry on: with a;b the first
  // pass appends a, the second appends "; " and b and returns "a; b". A trailing ";" leaves a
  // final empty entry, so a; becomes "a; ".
  for (;;) {
    const std::size_t end = hours.find(';', start);
    if (start > 0)
      out += "; ";
    // When no ';' is left, npos as the count copies the rest of the string.
    out.append(hours, start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos)
      return out;
    start = end + 1;
  }
}

Instrument instrument_from_details(const tws::ContractDetails& details) {
  const tws::Contract& contract = details.contract;
  Instrument instrument;
  instrument.id = std::to_string(contract.con_id);
  instrument.symbol = contract.symbol;
  // The contract's own description wins; the long name is used only when it is empty, and both
  // empty leave an empty description.
  instrument.description = contract.description.empty() ? details.long_name : contract.description;
  instrument.type = security_type_text(contract.sec_type);
  instrument.currency = contract.currency;
  // A zero or negative tick is treated as unknown and leaves priceIncrement unset.
  if (details.min_tick > 0)
    instrument.priceIncrement = details.min_tick;
  instrument.multiplier = tws::parse_double(contract.multiplier);
  instrument.tradingHours = trading_hours_text(details.trading_hours);
  return instrument;
}

// Both the Cancelled and ApiCancelled statuses count; any other status or any other event type is
// not a cancellation.
bool is_cancelled(const tws::OrderEvent& event) {
  auto* status = std::get_if<tws::OrderStatus>(&event);
  return status && (status->status == "Cancelled" || status->status == "ApiCancelled");
}

}  // namespace

// Validation runs before a client is fetched, so an unsupported type or a LIMIT order without a
// price is refused even after disconnect and nothing is sent. position_effect and instrument_id
// are ignored.
Result<std::string> IbkrBroker::place_order(const std::string& symbol, const std::string& side,
                                            const std::string& order_type, double quantity,
                                            std::optional<double> limit_price,
                                            const std::string& time_in_force,
                                            const std::optional<std::string>& /*position_effect*/,
                                            const std::optional<std::string>& /*instrument_id*/) {
  tws::Contract contract = stock_contract(symbol);
  tws::Order order;
  // Only the exact text BUY buys; every other side, lowercase buy included, is sent as SELL.
  order.action = side == "BUY" ? "BUY" : "SELL";
  order.total_quantity = quantity;
  // Order types match case-sensitively; only MARKET and LIMIT are accepted, and a limit price
  // passed with MARKET is not copied into the order.
  if (order_type == "MARKET") {
    order.order_type = "MKT";
  } else if (order_type == "LIMIT") {
    if (!limit_price)
      return config_error("Limit price required for LIMIT orders");
    order.order_type = "LMT";
    order.lmt_price = *limit_price;
  } else {
    return config_error(fmt::format("Unsupported order type: {}", order_type));
  }
  order.tif = tif_for_order(time_in_force);
  order.account = account_id();

  auto client_handle = client();
  if (!client_handle.ok())
    return std::move(client_handle).error();
  tws::Client& tws_client = *client_handle.value();
  // The id comes from the client's sequence, is written into the order as well as passed to
  // place_order, and is echoed in the result, e.g. Order 40 submitted when the next valid id is
  // 40.
  const int32_t order_id = tws_client.next_order_id();
  order.order_id = order_id;
  auto sent = tws_client.place_order(order_id, contract, order);
  if (!sent.ok())
    return config_error(fmt::format("Failed to place order: {}", sent.error().text));
  return fmt::format("Order {} submitted", order_id);
}

// The account argument is ignored; the id must parse as a 32-bit integer before anything is sent.
Result<std::string> IbkrBroker::cancel_order(const std::string& /*account_id*/,
                                             const std::string& order_id) {
  std::optional<int> id = parse_int32(order_id);
  if (!id)
    return config_error(fmt::format("Invalid order ID: {}", order_id));
  auto client_handle = client();
  if (!client_handle.ok())
    return std::move(client_handle).error();
  // The empty text is sent as the manual cancel time.
  auto answers = client_handle.value()->cancel_order(*id, "");
  if (!answers.ok()) {
    return config_error(fmt::format("Failed to cancel order: {}", answers.error().text));
  }
  // Other statuses and notices for the order are passed over; the cancelled status, anything
  // unexpected or the end of the stream (the connection gone) ends the wait.
  while (auto event = answers->next()) {
    if (is_cancelled(*event))
      break;
    if (std::holds_alternative<tws::OrderStatus>(*event))
      continue;
    if (std::holds_alternative<tws::Notice>(*event))
      continue;
    break;
  }
  // Only an error the client classes as bound to this request becomes a failure; a stream that
  // simply ended still reports the order as cancelled.
  if (auto why = answers->error(); why && tws::is_bound_error(*why))
    return config_error(why->text);
  return fmt::format("Order {} cancelled", *id);
}

// Always refuses, pointing callers at close_symbol_position, and needs no client.
Result<std::string> IbkrBroker::close_position(const std::string& /*position_code*/,
                                               const std::string& symbol) {
  return config_error(fmt::format("Use close_symbol_position for {} instead", symbol));
}

Result<std::vector<SymbolMatch>> IbkrBroker::search_symbols(const std::string& text) {
  auto client_handle = client();
  if (!client_handle.ok())
    return std::move(client_handle).error();
  auto found = client_handle.value()->matching_symbols(text);
  if (!found.ok())
    return config_error(fmt::format("Symbol search failed: {}", found.error().text));
  std::vector<SymbolMatch> matches;
  for (const tws::ContractDescription& description : found.value()) {
    matches.push_back(match_from_description(description));
  }
  return matches;
}

Result<Instrument> IbkrBroker::instrument_details(const std::string& symbol) {
  auto client_handle = client();
  if (!client_handle.ok())
    return std::move(client_handle).error();
  auto details = client_handle.value()->contract_details(stock_contract(symbol));
  if (!details.ok()) {
    return config_error(fmt::format("Contract details failed: {}", details.error().text));
  }
  if (details->empty())
    return config_error(fmt::format("No contract found for {}", symbol));
  return instrument_from_details(details->front());
}

// The copy is made before locking and the old id is swapped into it; since the lock is destroyed
// before copy, both allocating the new string and freeing the old one happen outside the exclusive
// lock.
Status IbkrBroker::switch_account(const std::string& account_id) {
  std::string copy = account_id;
  std::unique_lock<std::shared_mutex> lock(account_mu_);
  account_id_.swap(copy);
  return {};
}

// Accepts any symbols and does nothing; request_order_history below likewise accepts any range.
Status IbkrBroker::subscribe_market_data(const std::vector<std::string>& /*symbols*/) { return {}; }

Result<std::vector<Position>> IbkrBroker::fetch_positions() {
  auto client_handle = client();
  if (!client_handle.ok())
    return std::move(client_handle).error();
  // Positions are filtered by the account selected at the moment of the call.
  auto positions = request_positions(*client_handle.value(), account_id());
  if (!positions.ok())
    return config_error(positions.error().text);
  return std::move(positions).value();
}

Result<std::vector<Order>> IbkrBroker::fetch_orders() {
  auto client_handle = client();
  if (!client_handle.ok())
    return std::move(client_handle).error();
  // Open orders are not filtered by account, so orders of every account come back.
  auto orders = fetch_open_orders(*client_handle.value());
  if (!orders.ok())
    return config_error(orders.error().text);
  return std::move(orders).value();
}

std::string_view IbkrBroker::broker_name() const { return "ibkr"; }

Status IbkrBroker::request_order_history(std::int64_t /*from_ms*/, std::int64_t /*to_ms*/) {
  return {};
}

void IbkrBroker::disconnect() {
  write_diagnostic_line("[ibkr] disconnect: setting shutdown flag");
  // The flag is set on every call, before the client is dropped, so a repeated disconnect still
  // logs the flag line and then finds no client.
  shutdown_->store(true);
  std::shared_ptr<tws::Client> dropped;
  {
    std::lock_guard<std::mutex> lock(client_mu_);
    // After the swap client_ is empty, and later client() calls fail with the disconnected error.
    dropped.swap(client_);
  }
  if (!dropped) {
    write_diagnostic_line("[ibkr] disconnect: client already gone");
    return;
  }
  // When this was the last holder, the client closes its connection here, outside the lock.
  dropped.reset();
  write_diagnostic_line("[ibkr] disconnect: client dropped, subscriptions will unblock");
}

}  // namespace tidedesk::ibkr
