#pragma once

// The order messages, requests and answers: open orders and their statuses, executions and
// commission reports, placing and cancelling an order. PLACE_ORDER and OPEN_ORDER carry
// several of the same runs of order fields; each run is written once (order_messages.cc).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ibkr/tws/codec.h"
#include "core/ibkr/tws/contract_messages.h"
#include "core/ibkr/tws/message_base.h"

namespace tidedesk::ibkr::tws {

// One condition of a conditional order, kept as read so that it can be written back.
struct OrderCondition {
  int32_t type = 0;  // 1 price, 3 time, 4 margin, 5 execution, 6 volume, 7 percent change
  std::vector<std::string> fields;  // the condition's fields after its type, in wire order
  bool operator==(const OrderCondition&) const = default;
};

// A TWS order: the fields that travel in PLACE_ORDER and OPEN_ORDER. Defaults are those of a
// new order (unset numbers are kUnset*).
struct Order {
  int32_t order_id = 0;
  int32_t client_id = 0;
  int64_t perm_id = 0;
  int32_t parent_id = 0;
  std::string action;  // BUY, SELL, SSHORT, SLONG
  double total_quantity = 0;
  std::string order_type;  // MKT, LMT, STP, "STP LMT", ...
  double lmt_price = kUnsetDouble;
  double aux_price = kUnsetDouble;
  std::string tif;  // DAY, GTC, IOC, GTD, OPG, FOK, DTC, AUC
  std::string oca_group;
  int32_t oca_type = 0;
  std::string account;
  std::string open_close;
  int32_t origin = 0;
  std::string order_ref;
  bool transmit = true;
  bool outside_rth = false;
  bool hidden = false;
  double discretionary_amt = 0;
  std::string good_after_time;
  std::string good_till_date;
  std::string fa_group;
  std::string fa_method;
  std::string fa_percentage;
  std::string fa_profile;
  std::string model_code;
  std::string rule80a;
  std::string settling_firm;
  bool all_or_none = false;
  int32_t min_qty = kUnsetInt;
  double percent_offset = kUnsetDouble;
  int32_t display_size = kUnsetInt;
  bool block_order = false;
  bool sweep_to_fill = false;
  int32_t trigger_method = 0;
  int32_t short_sale_slot = 0;
  std::string designated_location;
  int32_t exempt_code = -1;
  int32_t auction_strategy = 0;
  double starting_price = kUnsetDouble;
  double stock_ref_price = kUnsetDouble;
  double delta = kUnsetDouble;
  double stock_range_lower = kUnsetDouble;
  double stock_range_upper = kUnsetDouble;
  double volatility = kUnsetDouble;
  int32_t volatility_type = kUnsetInt;
  std::string delta_neutral_order_type;
  double delta_neutral_aux_price = kUnsetDouble;
  int32_t continuous_update = 0;
  int32_t reference_price_type = kUnsetInt;
  double trail_stop_price = kUnsetDouble;
  double trailing_percent = kUnsetDouble;
  int32_t scale_init_level_size = kUnsetInt;
  int32_t scale_subs_level_size = kUnsetInt;
  double scale_price_increment = kUnsetDouble;
  std::string hedge_type;
  std::string hedge_param;
  bool opt_out_smart_routing = false;
  std::string clearing_account;
  std::string clearing_intent;
  bool not_held = false;
  std::string algo_strategy;
  std::vector<TagValue> algo_params;
  std::string algo_id;
  bool what_if = false;
  bool solicited = false;
  bool randomize_size = false;
  bool randomize_price = false;
  std::vector<OrderCondition> conditions;
  bool conditions_ignore_rth = false;
  bool conditions_cancel_order = false;
  std::string adjusted_order_type;
  double trigger_price = kUnsetDouble;
  double lmt_price_offset = kUnsetDouble;
  double adjusted_stop_price = kUnsetDouble;
  double adjusted_stop_limit_price = kUnsetDouble;
  double adjusted_trailing_amount = kUnsetDouble;
  int32_t adjustable_trailing_unit = 0;
  std::string ext_operator;
  double cash_qty = kUnsetDouble;
  std::string mifid2_decision_maker;
  std::string mifid2_decision_algo;
  std::string mifid2_execution_trader;
  std::string mifid2_execution_algo;
  bool dont_use_auto_price_for_hedge = false;
  bool is_oms_container = false;
  bool discretionary_up_to_limit_price = false;
  std::optional<bool> use_price_mgmt_algo;
  int32_t duration = kUnsetInt;
  int32_t post_to_ats = kUnsetInt;
  bool auto_cancel_parent = false;
  std::string advanced_error_override;
  std::string manual_order_time;
  int32_t min_trade_qty = kUnsetInt;
  int32_t min_compete_size = kUnsetInt;
  double compete_against_best_offset = kUnsetDouble;
  double mid_offset_at_whole = kUnsetDouble;
  double mid_offset_at_half = kUnsetDouble;
  std::string customer_account;
  bool professional_customer = false;
  std::string bond_accrued_interest;
  bool include_overnight = false;
  int32_t manual_order_indicator = kUnsetInt;
  std::string submitter;        // OPEN_ORDER only, from server version 198
  bool imbalance_only = false;  // from server version 199
  bool operator==(const Order&) const = default;
};

// One account's part of an order spread over several accounts, as the order preview reports
// it. Unset quantities are kUnsetDouble.
struct OrderAllocation {
  std::string account;
  double position = kUnsetDouble;
  double position_desired = kUnsetDouble;
  double position_after = kUnsetDouble;
  double desired_alloc_qty = kUnsetDouble;
  double allowed_alloc_qty = kUnsetDouble;
  bool is_monetary = false;
  bool operator==(const OrderAllocation&) const = default;
};

// The state part of an open order. The preview values from margin_currency on travel from
// server version 195; unset ones are kUnsetDouble.
struct OrderState {
  std::string status;
  std::string init_margin_before;
  std::string maint_margin_before;
  std::string equity_with_loan_before;
  std::string init_margin_change;
  std::string maint_margin_change;
  std::string equity_with_loan_change;
  std::string init_margin_after;
  std::string maint_margin_after;
  std::string equity_with_loan_after;
  double commission = kUnsetDouble;
  double min_commission = kUnsetDouble;
  double max_commission = kUnsetDouble;
  std::string commission_currency;
  std::string margin_currency;
  double init_margin_before_outside_rth = kUnsetDouble;
  double maint_margin_before_outside_rth = kUnsetDouble;
  double equity_with_loan_before_outside_rth = kUnsetDouble;
  double init_margin_change_outside_rth = kUnsetDouble;
  double maint_margin_change_outside_rth = kUnsetDouble;
  double equity_with_loan_change_outside_rth = kUnsetDouble;
  double init_margin_after_outside_rth = kUnsetDouble;
  double maint_margin_after_outside_rth = kUnsetDouble;
  double equity_with_loan_after_outside_rth = kUnsetDouble;
  double suggested_size = kUnsetDouble;
  std::string reject_reason;
  std::vector<OrderAllocation> allocations;
  std::string warning_text;
  bool operator==(const OrderState&) const = default;
};

// OPEN_ORDER (5).
struct OpenOrder {
  static constexpr InMsg kId = InMsg::OpenOrder;
  static constexpr std::string_view kName = "OPEN_ORDER";
  int32_t order_id = 0;
  Contract contract;
  Order order;
  OrderState order_state;
  bool operator==(const OpenOrder&) const = default;
};

// ORDER_STATUS (3).
struct OrderStatus {
  static constexpr InMsg kId = InMsg::OrderStatus;
  static constexpr std::string_view kName = "ORDER_STATUS";
  int32_t order_id = 0;
  std::string status;
  double filled = 0;
  double remaining = 0;
  double avg_fill_price = 0;
  int64_t perm_id = 0;
  int32_t parent_id = 0;
  double last_fill_price = 0;
  int32_t client_id = 0;
  std::string why_held;
  double mkt_cap_price = 0;
  bool operator==(const OrderStatus&) const = default;
};

// One execution of EXECUTION_DATA (11).
struct Execution {
  std::string exec_id;
  std::string time;
  std::string acct_number;
  std::string exchange;
  std::string side;
  double shares = 0;
  double price = 0;
  int64_t perm_id = 0;
  int32_t client_id = 0;
  int32_t order_id = 0;
  int32_t liquidation = 0;
  double cum_qty = 0;
  double avg_price = 0;
  std::string order_ref;
  std::string ev_rule;
  double ev_multiplier = 0;
  std::string model_code;
  int32_t last_liquidity = 0;
  bool pending_price_revision = false;
  std::string submitter;  // from server version 198
  bool operator==(const Execution&) const = default;
};

struct ExecutionData {
  static constexpr InMsg kId = InMsg::ExecutionData;
  static constexpr std::string_view kName = "EXECUTION_DATA";
  int32_t request_id = -1;
  Contract contract;
  Execution execution;
  bool operator==(const ExecutionData&) const = default;
};

// COMMISSION_REPORT (59).
struct CommissionReport {
  static constexpr InMsg kId = InMsg::CommissionReport;
  static constexpr std::string_view kName = "COMMISSION_REPORT";
  std::string exec_id;
  double commission = 0;
  std::string currency;
  double realized_pnl = kUnsetDouble;
  double yield = kUnsetDouble;
  int32_t yield_redemption_date = 0;
  bool operator==(const CommissionReport&) const = default;
};

struct OpenOrderEnd {
  static constexpr InMsg kId = InMsg::OpenOrderEnd;
  static constexpr std::string_view kName = "OPEN_ORDER_END";
  bool operator==(const OpenOrderEnd&) const = default;
};

struct ReqAllOpenOrders {
  static constexpr OutMsg kId = OutMsg::ReqAllOpenOrders;
  static constexpr std::string_view kName = "REQ_ALL_OPEN_ORDERS";
  bool operator==(const ReqAllOpenOrders&) const = default;
};

struct PlaceOrder {
  static constexpr OutMsg kId = OutMsg::PlaceOrder;
  static constexpr std::string_view kName = "PLACE_ORDER";
  int32_t order_id = 0;
  Contract contract;
  Order order;
  bool operator==(const PlaceOrder&) const = default;
};

struct CancelOrder {
  static constexpr OutMsg kId = OutMsg::CancelOrder;
  static constexpr std::string_view kName = "CANCEL_ORDER";
  int32_t order_id = 0;
  std::string manual_order_cancel_time;
  std::string ext_operator;
  int32_t manual_order_indicator = kUnsetInt;
  bool operator==(const CancelOrder&) const = default;
};

// The messages of this family, each once (see TIDEDESK_TWS_DECLARE_LAYOUT).
// clang-format off
#define TIDEDESK_TWS_ORDER_MESSAGES(X) \
  X(OpenOrder)                         \
  X(OrderStatus)                       \
  X(ExecutionData)                     \
  X(CommissionReport)                  \
  X(OpenOrderEnd)                      \
  X(ReqAllOpenOrders)                  \
  X(PlaceOrder)                        \
  X(CancelOrder)
// clang-format on

TIDEDESK_TWS_ORDER_MESSAGES(TIDEDESK_TWS_DECLARE_LAYOUT)

}  // namespace tidedesk::ibkr::tws
