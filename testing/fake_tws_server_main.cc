// fake-tws-server: the scripted fake TWS on 127.0.0.1 as a program of its own, for checks with
// other TWS clients. It serves the sample script at the given server version, prints
// "PORT <port>" and then one "REQ <json>" line for every request it decodes, and ends when its
// standard input closes or after --max-seconds.
//
//   fake-tws-server [--server-version N] [--max-seconds S] [faults]
//
// Faults, for timing the program against a misbehaving gateway:
//   --cut-positions N / --cut-orders N   reset the connection after N messages of that answer
//   --cuts K                             ... on the first K such answers (default 1)
//   --positions N / --orders N           answer with N positions / N limit orders of DU111
//   --trickle-ms MS                      answer positions, orders and summary with one row
//                                        every MS milliseconds and never an end
//   --flood-empty S / --flood-nul S      after the start, send messages of length 0 / of one
//                                        NUL byte for S seconds

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include "core/base/output.h"
#include "testing/fake_tws_server.h"

namespace {

using namespace tidedesk::ibkr::tws;
using nlohmann::json;

json number_or_null(double v) { return v == kUnsetDouble ? json(nullptr) : json(v); }
json number_or_null(int32_t v) { return v == kUnsetInt ? json(nullptr) : json(v); }

json contract_json(const Contract& c) {
  return {{"conId", c.con_id},
          {"symbol", c.symbol},
          {"secType", c.sec_type},
          {"lastTradeDateOrContractMonth", c.last_trade_date_or_contract_month},
          {"strike", c.strike},
          {"right", c.right},
          {"multiplier", c.multiplier},
          {"exchange", c.exchange},
          {"primaryExch", c.primary_exchange},
          {"currency", c.currency},
          {"localSymbol", c.local_symbol},
          {"tradingClass", c.trading_class},
          {"includeExpired", c.include_expired},
          {"secIdType", c.sec_id_type},
          {"secId", c.sec_id},
          {"issuerId", c.issuer_id}};
}

json order_json(const Order& o) {
  return {{"orderId", o.order_id},
          {"action", o.action},
          {"totalQuantity", o.total_quantity},
          {"orderType", o.order_type},
          {"lmtPrice", number_or_null(o.lmt_price)},
          {"auxPrice", number_or_null(o.aux_price)},
          {"tif", o.tif},
          {"ocaGroup", o.oca_group},
          {"account", o.account},
          {"orderRef", o.order_ref},
          {"transmit", o.transmit},
          {"parentId", o.parent_id},
          {"outsideRth", o.outside_rth},
          {"hidden", o.hidden},
          {"goodAfterTime", o.good_after_time},
          {"goodTillDate", o.good_till_date},
          {"displaySize", number_or_null(o.display_size)},
          {"minQty", number_or_null(o.min_qty)},
          {"trailStopPrice", number_or_null(o.trail_stop_price)},
          {"algoStrategy", o.algo_strategy},
          {"whatIf", o.what_if},
          {"cashQty", number_or_null(o.cash_qty)},
          {"manualOrderTime", o.manual_order_time},
          {"manualOrderIndicator", number_or_null(o.manual_order_indicator)}};
}

json request_json(const Outgoing& request) {
  json j = std::visit(
      [](const auto& m) -> json {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, StartApi>) {
          return {{"clientId", m.client_id}, {"optionalCapabilities", m.optional_capabilities}};
        } else if constexpr (std::is_same_v<M, ReqAccountSummary>) {
          return {{"reqId", m.request_id}, {"group", m.group}, {"tags", m.tags}};
        } else if constexpr (std::is_same_v<M, CancelAccountSummary> ||
                             std::is_same_v<M, CancelPnl>) {
          return {{"reqId", m.request_id}};
        } else if constexpr (std::is_same_v<M, ReqPnl>) {
          return {{"reqId", m.request_id}, {"account", m.account}, {"modelCode", m.model_code}};
        } else if constexpr (std::is_same_v<M, PlaceOrder>) {
          return {{"orderId", m.order_id},
                  {"contract", contract_json(m.contract)},
                  {"order", order_json(m.order)}};
        } else if constexpr (std::is_same_v<M, CancelOrder>) {
          return {{"orderId", m.order_id},
                  {"manualOrderCancelTime", m.manual_order_cancel_time},
                  {"extOperator", m.ext_operator},
                  {"manualOrderIndicator", number_or_null(m.manual_order_indicator)}};
        } else if constexpr (std::is_same_v<M, ReqMatchingSymbols>) {
          return {{"reqId", m.request_id}, {"pattern", m.pattern}};
        } else if constexpr (std::is_same_v<M, ReqContractData>) {
          return {{"reqId", m.request_id}, {"contract", contract_json(m.contract)}};
        } else if constexpr (std::is_same_v<M, OtherRequest>) {
          return {{"id", m.id}};
        } else {
          return json::object();
        }
      },
      request);
  j["type"] = std::string(outgoing_name(request));
  return j;
}

int usage() {
  tidedesk::write_stderr(
      "usage: fake-tws-server [--server-version N] [--max-seconds S] [--cut-positions N] "
      "[--cut-orders N] [--cuts K] [--positions N] [--orders N] [--trickle-ms MS] [--flood-empty "
      "S] [--flood-nul S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tidedesk::mark_main_thread();
  auto script = tidedesk::testing::sample_tws_script();
  long max_seconds = 120;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc)
      return usage();
    auto value = parse_integer(argv[++i]);
    if (!value || *value < 0 || *value > 1'000'000'000)
      return usage();
    const int n = static_cast<int>(*value);
    if (arg == "--server-version" && n > 0) {
      script.server_version = n;
    } else if (arg == "--max-seconds" && n > 0) {
      max_seconds = n;
    } else if (arg == "--cut-positions") {
      script.reset_positions_after = n;
    } else if (arg == "--cut-orders") {
      script.reset_open_orders_after = n;
    } else if (arg == "--cuts") {
      script.cut_answers = n;
    } else if (arg == "--positions" && n <= 100'000) {
      script.positions.clear();
      for (int k = 1; k <= n; ++k) {
        script.positions.push_back(
            tidedesk::testing::position_row("DU111", fmt::format("S{}", k), k, k, 10));
      }
    } else if (arg == "--orders" && n <= 100'000) {
      script.open_orders.clear();
      for (int k = 1; k <= n; ++k) {
        script.open_orders.push_back(
            tidedesk::testing::limit_open_order(k, "DU111", fmt::format("S{}", k)));
      }
    } else if (arg == "--trickle-ms" && n > 0) {
      script.trickle_rows = std::chrono::milliseconds(n);
    } else if (arg == "--flood-empty" || arg == "--flood-nul") {
      script.flood_body = arg == "--flood-empty" ? std::string() : std::string(1, '\0');
      script.flood_for = std::chrono::seconds(n);
    } else {
      return usage();
    }
  }
  tidedesk::testing::FakeTwsServer server(script);
  server.on_request([](const tidedesk::testing::RecordedTwsRequest& r) {
    json j = request_json(r.request);
    j["connection"] = r.connection;
    j["serverVersion"] = r.server_version;
    tidedesk::write_stdout("REQ " + j.dump() + "\n");
  });
  tidedesk::write_stdout(fmt::format("PORT {}\n", server.port()));

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0)
      continue;
    if (::read(0, buf, sizeof buf) <= 0)
      break;  // standard input closed: done
  }
  server.stop();
  return 0;
}
