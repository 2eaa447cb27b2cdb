#include "core/ibkr/tws/client.h"

#include <fmt/format.h>

namespace tidedesk::ibkr::tws {

namespace detail {
class Connection {};
}  // namespace detail

namespace {
TwsError not_implemented() { return {ErrorKind::Io, "not implemented yet"}; }
}  // namespace

TwsError server_version_error(int server_version, int needed, std::string_view feature) {
  return {ErrorKind::ServerVersion, fmt::format("server version {} is too old for {} (needs {})",
                                                server_version, feature, needed)};
}

TwsResult<std::shared_ptr<Client>> Client::connect(const std::string&, int32_t,
                                                   const ClientOptions&) {
  return not_implemented();
}
Client::Client(std::shared_ptr<detail::Connection> connection)
    : connection_(std::move(connection)) {}
Client::~Client() = default;
int Client::server_version() const { return 0; }
const std::string& Client::connection_time() const {
  static const std::string empty;
  return empty;
}
int32_t Client::client_id() const { return 0; }
bool Client::is_connected() const { return false; }
int32_t Client::next_request_id() { return 0; }
int32_t Client::next_order_id() { return 0; }
TwsResult<std::vector<std::string>> Client::managed_accounts() { return not_implemented(); }
TwsResult<Subscription<PositionRow>> Client::positions() { return not_implemented(); }
TwsResult<Subscription<OrderEvent>> Client::all_open_orders() { return not_implemented(); }
TwsResult<Subscription<AccountSummaryRow>> Client::account_summary(const std::string&,
                                                                   const std::string&) {
  return not_implemented();
}
TwsResult<Subscription<Pnl>> Client::pnl(const std::string&, const std::string&) {
  return not_implemented();
}
TwsResult<Subscription<OrderEvent>> Client::order_updates() { return not_implemented(); }
TwsStatus Client::place_order(int32_t, const Contract&, const Order&) { return not_implemented(); }
TwsResult<Subscription<OrderEvent>> Client::cancel_order(int32_t, const std::string&) {
  return not_implemented();
}
TwsResult<std::vector<ContractDescription>> Client::matching_symbols(const std::string&) {
  return not_implemented();
}
TwsResult<std::vector<ContractDetails>> Client::contract_details(const Contract&) {
  return not_implemented();
}

}  // namespace tidedesk::ibkr::tws
