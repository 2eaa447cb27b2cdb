/*
 * Layouts of the contract messages. Each is one function template over a field visitor, so the
 * same code writes a message (FieldOut) and reads it back (FieldIn), field by field in wire order.
 * Checks on `server_version` decide which fields travel, and the macro at the end instantiates
 * both directions for every message of the family.
 */
#include "core/ibkr/tws/contract_messages.h"

#include "core/ibkr/tws/field_io.h"

namespace tidedesk::ibkr::tws {

template <class IO>
void layout(IO& io, ContractData& m, int server_version) {
  ContractDetails& d = m.details;
  Contract& c = d.contract;
  // Below kSizeRules the message opens with its own version field; from kSizeRules on it has none.
  if (server_version < sv::kSizeRules)
    version_field(io, "8");
  io.integer(m.request_id);
  io.text(c.symbol);
  io.text(c.sec_type);
  io.text(c.last_trade_date_or_contract_month);
  if (server_version >= sv::kLastTradeDate)
    io.text(d.last_trade_date);
  io.number(c.strike);
  io.text(c.right);
  io.text(c.exchange);
  io.text(c.currency);
  io.text(c.local_symbol);
  io.text(d.market_name);
  io.text(c.trading_class);
  io.integer(c.con_id);
  io.number(d.min_tick);
  // This field travels only from kMdSizeMultiplier up to, but not including, kSizeRules.
  if (server_version >= sv::kMdSizeMultiplier && server_version < sv::kSizeRules)
    io.integer(d.md_size_multiplier);
  io.text(c.multiplier);
  io.text(d.order_types);
  io.text(d.valid_exchanges);
  io.integer(d.price_magnifier);
  io.integer(d.under_con_id);
  io.text(d.long_name);
  io.text(c.primary_exchange);
  io.text(d.contract_month);
  io.text(d.industry);
  io.text(d.category);
  io.text(d.subcategory);
  io.text(d.time_zone_id);
  io.text(d.trading_hours);
  io.text(d.liquid_hours);
  io.text(d.ev_rule);
  io.number(d.ev_multiplier);
  // A count and then tag/value pairs. On read, a count above the fields left or above
  // kMaxListItems fails the reader and yields an empty list.
  io.list(d.sec_id_list, [&](TagValue& p) {
    io.text(p.tag);
    io.text(p.value);
  });
  if (server_version >= sv::kAggGroup)
    io.integer(d.agg_group);
  if (server_version >= sv::kUnderlyingInfo) {
    io.text(d.under_symbol);
    io.text(d.under_sec_type);
  }
  if (server_version >= sv::kMarketRules)
    io.text(d.market_rule_ids);
  if (server_version >= sv::kRealExpirationDate)
    io.text(d.real_expiration_date);
  if (server_version >= sv::kStockType)
    io.text(d.stock_type);
  // Present only when the version is exactly kFractionalSizeSupport, not from it on.
  if (server_version == sv::kFractionalSizeSupport)
    io.number(d.size_min_tick);
  if (server_version >= sv::kSizeRules) {
    io.number(d.min_size);
    io.number(d.size_increment);
    io.number(d.suggested_size_increment);
  }
  // This branch tests `sec_type`, which was already visited above, so reading and writing decide
  // alike. The resize makes both directions visit exactly 17 fields; a write pads any unset ones
  // with empty text.
  if (server_version >= sv::kFundDataFields && c.sec_type == "FUND") {
    d.fund_fields.resize(17);
    for (auto& f : d.fund_fields)
      io.text(f);
  }
  if (server_version >= sv::kIneligibilityReasons) {
    io.list(d.ineligibility_reasons, [&](IneligibilityReason& r) {
      io.text(r.id);
      io.text(r.description);
    });
  }
}

template <class IO>
void layout(IO& io, ContractDataEnd& m, int) {
  // The end message keeps its version field at every server version; it is skipped on read.
  version_field(io, "1");
  io.integer(m.request_id);
}

template <class IO>
void layout(IO& io, SymbolSamples& m, int server_version) {
  io.integer(m.request_id);
  io.list(m.descriptions, [&](ContractDescription& d) {
    io.integer(d.contract.con_id);
    io.text(d.contract.symbol);
    io.text(d.contract.sec_type);
    io.text(d.contract.primary_exchange);
    io.text(d.contract.currency);
    io.list(d.derivative_sec_types, [&](std::string& s) { io.text(s); });
    if (server_version >= sv::kBondIssuerId) {
      io.text(d.contract.description);
      io.text(d.contract.issuer_id);
    }
  });
}

template <class IO>
void layout(IO& io, ReqContractData& m, int server_version) {
  version_field(io, "8");
  io.integer(m.request_id);
  // Request form of the contract: the primary exchange follows the exchange.
  contract_for_request(io, m.contract);
  io.boolean(m.contract.include_expired);
  io.text(m.contract.sec_id_type);
  io.text(m.contract.sec_id);
  if (server_version >= sv::kBondIssuerId)
    io.text(m.contract.issuer_id);
}

template <class IO>
void layout(IO& io, ReqMatchingSymbols& m, int) {
  io.integer(m.request_id);
  io.text(m.pattern);
}

// Instantiates the FieldIn and FieldOut layouts for all five messages.
TIDEDESK_TWS_CONTRACT_MESSAGES(TIDEDESK_TWS_INSTANTIATE_LAYOUT)

}  // namespace tidedesk::ibkr::tws
