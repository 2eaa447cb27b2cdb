#pragma once

// The contract messages, requests and answers: contract details and symbol search, and the
// contract with the two runs of its fields that other messages carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ibkr/tws/codec.h"
#include "core/ibkr/tws/message_base.h"

namespace tidedesk::ibkr::tws {

struct TagValue {
  std::string tag;
  std::string value;
  bool operator==(const TagValue&) const = default;
};

// A TWS contract. Defaults are those of a new contract.
struct Contract {
  int32_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date_or_contract_month;
  double strike = 0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
  bool include_expired = false;
  std::string sec_id_type;
  std::string sec_id;
  std::string description;
  std::string issuer_id;
  std::string combo_legs_descrip;
  bool operator==(const Contract&) const = default;
};

// One contract description of SYMBOL_SAMPLES (79); the description and issuer id travel from
// server version 176.
struct ContractDescription {
  Contract contract;
  std::vector<std::string> derivative_sec_types;
  bool operator==(const ContractDescription&) const = default;
};

struct SymbolSamples {
  static constexpr InMsg kId = InMsg::SymbolSamples;
  static constexpr std::string_view kName = "SYMBOL_SAMPLES";
  int32_t request_id = 0;
  std::vector<ContractDescription> descriptions;
  bool operator==(const SymbolSamples&) const = default;
};

struct IneligibilityReason {
  std::string id;
  std::string description;
  bool operator==(const IneligibilityReason&) const = default;
};

// CONTRACT_DATA (10).
struct ContractDetails {
  Contract contract;
  std::string last_trade_date;
  std::string market_name;
  double min_tick = 0;
  int32_t md_size_multiplier = 0;
  std::string order_types;
  std::string valid_exchanges;
  int32_t price_magnifier = 0;
  int32_t under_con_id = 0;
  std::string long_name;
  std::string contract_month;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id;
  std::string trading_hours;
  std::string liquid_hours;
  std::string ev_rule;
  double ev_multiplier = 0;
  std::vector<TagValue> sec_id_list;
  int32_t agg_group = 0;
  std::string under_symbol;
  std::string under_sec_type;
  std::string market_rule_ids;
  std::string real_expiration_date;
  std::string stock_type;
  double size_min_tick = 0;
  double min_size = 0;
  double size_increment = 0;
  double suggested_size_increment = 0;
  std::vector<std::string> fund_fields;  // the 17 fund fields, only for FUND contracts from 180
  std::vector<IneligibilityReason> ineligibility_reasons;
  bool operator==(const ContractDetails&) const = default;
};

struct ContractData {
  static constexpr InMsg kId = InMsg::ContractData;
  static constexpr std::string_view kName = "CONTRACT_DATA";
  int32_t request_id = 0;
  ContractDetails details;
  bool operator==(const ContractData&) const = default;
};

struct ContractDataEnd {
  static constexpr InMsg kId = InMsg::ContractDataEnd;
  static constexpr std::string_view kName = "CONTRACT_DATA_END";
  int32_t request_id = 0;
  bool operator==(const ContractDataEnd&) const = default;
};

struct ReqMatchingSymbols {
  static constexpr OutMsg kId = OutMsg::ReqMatchingSymbols;
  static constexpr std::string_view kName = "REQ_MATCHING_SYMBOLS";
  int32_t request_id = 0;
  std::string pattern;
  bool operator==(const ReqMatchingSymbols&) const = default;
};

struct ReqContractData {
  static constexpr OutMsg kId = OutMsg::ReqContractData;
  static constexpr std::string_view kName = "REQ_CONTRACT_DATA";
  int32_t request_id = 0;
  Contract contract;
  bool operator==(const ReqContractData&) const = default;
};

// conId through tradingClass, as messages carry a contract; requests add the primary exchange
// after the exchange, answers (POSITION, EXECUTION_DATA, OPEN_ORDER) do not.
template <class IO>
void contract_fields(IO& io, Contract& c, bool with_primary_exchange) {
  io.integer(c.con_id);
  io.text(c.symbol);
  io.text(c.sec_type);
  io.text(c.last_trade_date_or_contract_month);
  io.number(c.strike);
  io.text(c.right);
  io.text(c.multiplier);
  io.text(c.exchange);
  if (with_primary_exchange)
    io.text(c.primary_exchange);
  io.text(c.currency);
  io.text(c.local_symbol);
  io.text(c.trading_class);
}

template <class IO>
void contract_short(IO& io, Contract& c) {
  contract_fields(io, c, false);
}

template <class IO>
void contract_for_request(IO& io, Contract& c) {
  contract_fields(io, c, true);
}

// The messages of this family, each once (see TIDEDESK_TWS_DECLARE_LAYOUT).
// clang-format off
#define TIDEDESK_TWS_CONTRACT_MESSAGES(X) \
  X(SymbolSamples)                        \
  X(ContractData)                         \
  X(ContractDataEnd)                      \
  X(ReqMatchingSymbols)                   \
  X(ReqContractData)
// clang-format on

TIDEDESK_TWS_CONTRACT_MESSAGES(TIDEDESK_TWS_DECLARE_LAYOUT)

}  // namespace tidedesk::ibkr::tws
