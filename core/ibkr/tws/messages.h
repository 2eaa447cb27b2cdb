#pragma once

// Typed TWS messages and their fields, by negotiated server version. Both directions are here:
// the client encodes requests and decodes answers, and the fake server in testing/ does the
// reverse with the same functions, so the two can never disagree about a layout by accident.
// The layouts themselves live in one file per message family (order_messages,
// account_messages, contract_messages, session_messages), so a version change is made in one
// place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ibkr/tws/codec.h"

namespace tidedesk::ibkr::tws {

// The range of server versions this client speaks; the handshake offers exactly this range.
inline constexpr int kMinServerVersion = 100;
inline constexpr int kMaxServerVersion = 200;

// Server versions from which a message changes (inclusive).
namespace sv {
inline constexpr int kPegBench = 102;
inline constexpr int kModelsSupport = 103;
inline constexpr int kExtOperator = 105;
inline constexpr int kSoftDollarTier = 106;
inline constexpr int kMatchingSymbols = 108;
inline constexpr int kMdSizeMultiplier = 110;
inline constexpr int kCashQty = 111;
inline constexpr int kAggGroup = 121;
inline constexpr int kUnderlyingInfo = 122;
inline constexpr int kMarketRules = 126;
inline constexpr int kPnl = 127;
inline constexpr int kUnrealizedPnl = 129;
inline constexpr int kMarketCapPrice = 131;
inline constexpr int kRealExpirationDate = 134;
inline constexpr int kRealizedPnl = 135;
inline constexpr int kLastLiquidity = 136;
inline constexpr int kDecisionMaker = 138;
inline constexpr int kMifidExecution = 139;
inline constexpr int kAutoPriceForHedge = 141;
inline constexpr int kWhatIfExtFields = 142;
inline constexpr int kOrderContainer = 145;
inline constexpr int kDPegOrders = 148;
inline constexpr int kPriceMgmtAlgo = 151;
inline constexpr int kStockType = 152;
inline constexpr int kDuration = 158;
inline constexpr int kPostToAts = 160;
inline constexpr int kAutoCancelParent = 162;
inline constexpr int kFractionalSizeSupport = 163;
inline constexpr int kSizeRules = 164;
inline constexpr int kAdvancedOrderReject = 166;
inline constexpr int kManualOrderTime = 169;
inline constexpr int kPegBestPegMidOffsets = 170;
inline constexpr int kBondIssuerId = 176;
inline constexpr int kFaProfileDesupport = 177;
inline constexpr int kPendingPriceRevision = 178;
inline constexpr int kFundDataFields = 180;
inline constexpr int kLastTradeDate = 182;
inline constexpr int kCustomerAccount = 183;
inline constexpr int kProfessionalCustomer = 184;
inline constexpr int kBondAccruedInterest = 185;
inline constexpr int kIneligibilityReasons = 186;
inline constexpr int kRfqFields = 187;
inline constexpr int kUndoRfqFields = 190;
inline constexpr int kIncludeOvernight = 189;
inline constexpr int kCmeTaggingFields = 192;
inline constexpr int kCmeTaggingFieldsInOpenOrder = 193;
inline constexpr int kErrorTime = 194;
inline constexpr int kOrderPreviewFields = 195;
inline constexpr int kSubmitter = 198;
inline constexpr int kImbalanceOnly = 199;
}  // namespace sv

// Message ids. Incoming (server -> client) and outgoing (client -> server) ids overlap, so they
// live in two enums.
enum class InMsg : int {
  OrderStatus = 3,
  ErrMsg = 4,
  OpenOrder = 5,
  NextValidId = 9,
  ContractData = 10,
  ExecutionData = 11,
  ManagedAccts = 15,
  ContractDataEnd = 52,
  OpenOrderEnd = 53,
  CommissionReport = 59,
  Position = 61,
  PositionEnd = 62,
  AccountSummary = 63,
  AccountSummaryEnd = 64,
  SymbolSamples = 79,
  Pnl = 94,
};

enum class OutMsg : int {
  PlaceOrder = 3,
  CancelOrder = 4,
  ReqContractData = 9,
  ReqAllOpenOrders = 16,
  ReqManagedAccts = 17,
  ReqPositions = 61,
  ReqAccountSummary = 62,
  CancelAccountSummary = 63,
  CancelPositions = 64,
  StartApi = 71,
  ReqMatchingSymbols = 81,
  ReqPnl = 92,
  CancelPnl = 93,
};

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
  int32_t order_id = 0;
  Contract contract;
  Order order;
  OrderState order_state;
  bool operator==(const OpenOrder&) const = default;
};

// ORDER_STATUS (3).
struct OrderStatus {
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

// ERR_MSG (4): an error, warning or information message. `id` is a request id, an order id or
// -1 for the connection as a whole.
struct Notice {
  int32_t id = -1;
  int32_t code = 0;
  std::string message;
  std::string advanced_order_reject_json;
  int64_t error_time = 0;
  bool operator==(const Notice&) const = default;
};

// True for codes that TWS uses for information and warnings rather than failures
// (2100-2199, e.g. 2104 "Market data farm connection is OK").
bool is_warning_code(int32_t code);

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
  int32_t request_id = -1;
  Contract contract;
  Execution execution;
  bool operator==(const ExecutionData&) const = default;
};

// COMMISSION_REPORT (59).
struct CommissionReport {
  std::string exec_id;
  double commission = 0;
  std::string currency;
  double realized_pnl = kUnsetDouble;
  double yield = kUnsetDouble;
  int32_t yield_redemption_date = 0;
  bool operator==(const CommissionReport&) const = default;
};

// POSITION (61).
struct PositionRow {
  std::string account;
  Contract contract;
  double position = 0;
  double avg_cost = 0;
  bool operator==(const PositionRow&) const = default;
};

// ACCOUNT_SUMMARY (63).
struct AccountSummaryRow {
  int32_t request_id = 0;
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
  bool operator==(const AccountSummaryRow&) const = default;
};

// PNL (94). Fields the negotiated server version does not carry are absent.
struct Pnl {
  int32_t request_id = 0;
  double daily_pnl = 0;
  std::optional<double> unrealized_pnl;  // server version 129 and later
  std::optional<double> realized_pnl;    // server version 135 and later
  bool operator==(const Pnl&) const = default;
};

// One contract description of SYMBOL_SAMPLES (79); the description and issuer id travel from
// server version 176.
struct ContractDescription {
  Contract contract;
  std::vector<std::string> derivative_sec_types;
  bool operator==(const ContractDescription&) const = default;
};

struct SymbolSamples {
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
  int32_t request_id = 0;
  ContractDetails details;
  bool operator==(const ContractData&) const = default;
};

struct ManagedAccounts {
  std::string accounts;  // comma-separated codes, as sent
  bool operator==(const ManagedAccounts&) const = default;
};
struct NextValidId {
  int32_t order_id = 0;
  bool operator==(const NextValidId&) const = default;
};
struct ContractDataEnd {
  int32_t request_id = 0;
  bool operator==(const ContractDataEnd&) const = default;
};
struct OpenOrderEnd {
  bool operator==(const OpenOrderEnd&) const = default;
};
struct PositionEnd {
  bool operator==(const PositionEnd&) const = default;
};
struct AccountSummaryEnd {
  int32_t request_id = 0;
  bool operator==(const AccountSummaryEnd&) const = default;
};
// A message this client does not read; it is skipped whole.
struct OtherMessage {
  int32_t id = 0;
  bool operator==(const OtherMessage&) const = default;
};

// Everything the server may send.
using Incoming = std::variant<OrderStatus, Notice, OpenOrder, NextValidId, ContractData,
                              ExecutionData, ManagedAccounts, ContractDataEnd, OpenOrderEnd,
                              CommissionReport, PositionRow, PositionEnd, AccountSummaryRow,
                              AccountSummaryEnd, SymbolSamples, Pnl, OtherMessage>;

// Decodes one message body from the server. A message id this client does not read gives
// OtherMessage; a known message whose fields cannot be read is a Protocol error. Fields past the
// ones this client knows (a newer server) are ignored.
TwsResult<Incoming> decode_incoming(std::string_view body, int server_version);
// Encodes one server message (for the fake server and tests). OtherMessage cannot be encoded.
std::string encode_incoming(const Incoming& message, int server_version);

// Requests the client sends.
struct StartApi {
  int32_t client_id = 0;
  std::string optional_capabilities;
  bool operator==(const StartApi&) const = default;
};
struct ReqManagedAccts {
  bool operator==(const ReqManagedAccts&) const = default;
};
struct ReqPositions {
  bool operator==(const ReqPositions&) const = default;
};
struct CancelPositions {
  bool operator==(const CancelPositions&) const = default;
};
struct ReqAllOpenOrders {
  bool operator==(const ReqAllOpenOrders&) const = default;
};
struct ReqAccountSummary {
  int32_t request_id = 0;
  std::string group;
  std::string tags;
  bool operator==(const ReqAccountSummary&) const = default;
};
struct CancelAccountSummary {
  int32_t request_id = 0;
  bool operator==(const CancelAccountSummary&) const = default;
};
struct ReqPnl {
  int32_t request_id = 0;
  std::string account;
  std::string model_code;
  bool operator==(const ReqPnl&) const = default;
};
struct CancelPnl {
  int32_t request_id = 0;
  bool operator==(const CancelPnl&) const = default;
};
struct PlaceOrder {
  int32_t order_id = 0;
  Contract contract;
  Order order;
  bool operator==(const PlaceOrder&) const = default;
};
struct CancelOrder {
  int32_t order_id = 0;
  std::string manual_order_cancel_time;
  std::string ext_operator;
  int32_t manual_order_indicator = kUnsetInt;
  bool operator==(const CancelOrder&) const = default;
};
struct ReqMatchingSymbols {
  int32_t request_id = 0;
  std::string pattern;
  bool operator==(const ReqMatchingSymbols&) const = default;
};
struct ReqContractData {
  int32_t request_id = 0;
  Contract contract;
  bool operator==(const ReqContractData&) const = default;
};
struct OtherRequest {
  int32_t id = 0;
  bool operator==(const OtherRequest&) const = default;
};

using Outgoing =
    std::variant<StartApi, ReqManagedAccts, ReqPositions, CancelPositions, ReqAllOpenOrders,
                 ReqAccountSummary, CancelAccountSummary, ReqPnl, CancelPnl, PlaceOrder,
                 CancelOrder, ReqMatchingSymbols, ReqContractData, OtherRequest>;

// Encodes one request body for the negotiated server version.
std::string encode_outgoing(const Outgoing& request, int server_version);
// Decodes one request body (for the fake server). Unknown ids give OtherRequest.
TwsResult<Outgoing> decode_outgoing(std::string_view body, int server_version);

// The short name of an incoming or outgoing message, for diagnostics and records
// ("OPEN_ORDER", "REQ_PNL").
std::string_view incoming_name(const Incoming& message);
std::string_view outgoing_name(const Outgoing& request);

}  // namespace tidedesk::ibkr::tws
