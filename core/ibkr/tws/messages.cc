#include "core/ibkr/tws/messages.h"

#include <cmath>
#include <type_traits>

#include <fmt/format.h>

namespace tidedesk::ibkr::tws {

namespace {

// Each layout below is written once, as a function template over a field visitor: FieldOut
// writes the fields of a value, FieldIn reads them into it. Branches on already-visited fields
// (counts, order types) therefore behave the same way in both directions.
class FieldOut {
 public:
  static constexpr bool kReading = false;

  void text(std::string& v) { w_.text(v); }
  void integer(int32_t& v) { w_.integer(v); }
  void int_max(int32_t& v) { w_.int_max(v); }
  void long_integer(int64_t& v) { w_.integer(v); }
  void boolean(bool& v) { w_.boolean(v); }
  void number(double& v) { w_.number(v); }
  void number_max(double& v) { w_.number_max(v); }
  // A field this code does not keep: written as `value`, skipped when reading.
  void filler(std::string_view value) { w_.text(value); }
  void fillers(int count, std::string_view value = "") {
    for (int i = 0; i < count; ++i)
      w_.text(value);
  }
  template <class T, class Each>
  void list(std::vector<T>& items, Each each) {
    auto n = static_cast<int32_t>(items.size());
    w_.integer(n);
    for (auto& item : items)
      each(item);
  }
  // A count of groups this code does not keep: written as 0, each read group is skipped.
  void skipped_groups(int fields_per_group) { (void)fields_per_group, w_.integer(0); }

  std::string body() const { return w_.body(); }
  bool ok() const { return true; }

 private:
  FieldWriter w_;
};

class FieldIn {
 public:
  static constexpr bool kReading = true;

  explicit FieldIn(std::string_view body) : r_(body) {}

  void text(std::string& v) { v = r_.text(); }
  void integer(int32_t& v) { v = r_.integer(); }
  void int_max(int32_t& v) { v = r_.int_max(); }
  void long_integer(int64_t& v) { v = r_.long_integer(); }
  void boolean(bool& v) { v = r_.boolean(); }
  void number(double& v) { v = r_.number(); }
  void number_max(double& v) { v = r_.number_max(); }
  void filler(std::string_view) { r_.skip(); }
  void fillers(int count, std::string_view = "") { r_.skip(count); }
  template <class T, class Each>
  void list(std::vector<T>& items, Each each) {
    int32_t n = checked_count();
    items.assign(static_cast<std::size_t>(n), T{});
    for (auto& item : items) {
      if (!r_.ok())
        break;
      each(item);
    }
  }
  void skipped_groups(int fields_per_group) {
    int32_t n = checked_count();
    r_.skip(n * fields_per_group);
  }

  FieldReader& reader() { return r_; }
  bool ok() const { return r_.ok(); }

 private:
  // A count can never exceed the fields left, which also keeps a hostile count from allocating.
  int32_t checked_count() {
    int32_t n = r_.integer();
    if (n < 0 || static_cast<std::size_t>(n) > r_.remaining_fields()) {
      if (n != 0)
        r_.fail(fmt::format("implausible count {}", n));
      return 0;
    }
    return n;
  }

  FieldReader r_;
};

template <class IO>
void version_field(IO& io, std::string_view version) {
  io.filler(version);
}

// conId through tradingClass, as POSITION, EXECUTION_DATA and OPEN_ORDER carry a contract.
template <class IO>
void contract_short(IO& io, Contract& c) {
  io.integer(c.con_id);
  io.text(c.symbol);
  io.text(c.sec_type);
  io.text(c.last_trade_date_or_contract_month);
  io.number(c.strike);
  io.text(c.right);
  io.text(c.multiplier);
  io.text(c.exchange);
  io.text(c.currency);
  io.text(c.local_symbol);
  io.text(c.trading_class);
}

template <class IO>
void order_status(IO& io, OrderStatus& m, int sv) {
  if (sv < sv::kMarketCapPrice)
    version_field(io, "6");
  io.integer(m.order_id);
  io.text(m.status);
  io.number(m.filled);
  io.number(m.remaining);
  io.number(m.avg_fill_price);
  io.long_integer(m.perm_id);
  io.integer(m.parent_id);
  io.number(m.last_fill_price);
  io.integer(m.client_id);
  io.text(m.why_held);
  if (sv >= sv::kMarketCapPrice)
    io.number(m.mkt_cap_price);
}

template <class IO>
void notice(IO& io, Notice& m, int sv) {
  if (sv < sv::kErrorTime)
    version_field(io, "2");
  io.integer(m.id);
  io.integer(m.code);
  io.text(m.message);
  if (sv >= sv::kAdvancedOrderReject)
    io.text(m.advanced_order_reject_json);
  if (sv >= sv::kErrorTime)
    io.long_integer(m.error_time);
}

// The fields of one order condition after its type.
int condition_field_count(int32_t type) {
  switch (type) {
    case 1:  // price: conjunction, is-more, price, conId, exchange, trigger method
      return 6;
    case 3:  // time: conjunction, is-more, time
    case 4:  // margin: conjunction, is-more, percent
      return 3;
    case 5:  // execution: conjunction, secType, exchange, symbol
      return 4;
    case 6:  // volume: conjunction, is-more, volume, conId, exchange
    case 7:  // percent change: conjunction, is-more, percent, conId, exchange
      return 5;
    default:
      return -1;
  }
}

template <class IO>
void conditions(IO& io, Order& o) {
  io.list(o.conditions, [&](OrderCondition& c) {
    io.integer(c.type);
    int n = condition_field_count(c.type);
    if constexpr (IO::kReading) {
      if (n < 0) {
        io.reader().fail(fmt::format("unknown order condition type {}", c.type));
        return;
      }
      c.fields.resize(static_cast<std::size_t>(n));
    } else {
      c.fields.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
    }
    for (auto& f : c.fields)
      io.text(f);
  });
  if (!o.conditions.empty()) {
    io.boolean(o.conditions_ignore_rth);
    io.boolean(o.conditions_cancel_order);
  }
}

bool has_scale_extras(double increment) { return increment > 0 && increment != kUnsetDouble; }

template <class IO>
void open_order(IO& io, OpenOrder& m, int sv) {
  Order& o = m.order;
  Contract& c = m.contract;
  OrderState& st = m.order_state;
  // Below the order-container version servers send a message version here; it is not modelCode.
  // Its value is written as the server version, which is what the field means from 145 on.
  if (sv < sv::kOrderContainer)
    version_field(io, std::to_string(sv));
  io.integer(m.order_id);
  if constexpr (IO::kReading) {
    o.order_id = m.order_id;
  }
  contract_short(io, c);
  io.text(o.action);
  io.number(o.total_quantity);
  io.text(o.order_type);
  io.number_max(o.lmt_price);
  io.number_max(o.aux_price);
  io.text(o.tif);
  io.text(o.oca_group);
  io.text(o.account);
  io.text(o.open_close);
  io.integer(o.origin);
  io.text(o.order_ref);
  io.integer(o.client_id);
  io.long_integer(o.perm_id);
  io.boolean(o.outside_rth);
  io.boolean(o.hidden);
  io.number(o.discretionary_amt);
  io.text(o.good_after_time);
  io.filler("");  // shares allocation, no longer used
  io.text(o.fa_group);
  io.text(o.fa_method);
  io.text(o.fa_percentage);
  if (sv < sv::kFaProfileDesupport)
    io.text(o.fa_profile);
  if (sv >= sv::kModelsSupport)
    io.text(o.model_code);
  io.text(o.good_till_date);
  io.text(o.rule80a);
  io.number_max(o.percent_offset);
  io.text(o.settling_firm);
  io.integer(o.short_sale_slot);
  io.text(o.designated_location);
  io.integer(o.exempt_code);
  io.integer(o.auction_strategy);
  io.number_max(o.starting_price);
  io.number_max(o.stock_ref_price);
  io.number_max(o.delta);
  io.number_max(o.stock_range_lower);
  io.number_max(o.stock_range_upper);
  io.int_max(o.display_size);
  io.boolean(o.block_order);
  io.boolean(o.sweep_to_fill);
  io.boolean(o.all_or_none);
  io.int_max(o.min_qty);
  io.integer(o.oca_type);
  io.filler("0");  // e-trade only
  io.filler("0");  // firm quote only
  io.filler("");   // NBBO price cap
  io.integer(o.parent_id);
  io.integer(o.trigger_method);
  io.number_max(o.volatility);
  io.int_max(o.volatility_type);
  io.text(o.delta_neutral_order_type);
  io.number_max(o.delta_neutral_aux_price);
  if (!o.delta_neutral_order_type.empty()) {
    // conId, settling firm, clearing account, clearing intent, open/close, short sale,
    // short-sale slot, designated location
    io.filler("0");
    io.fillers(4);
    io.filler("0");
    io.filler("0");
    io.filler("");
  }
  io.integer(o.continuous_update);
  io.int_max(o.reference_price_type);
  io.number_max(o.trail_stop_price);
  io.number_max(o.trailing_percent);
  io.filler("");  // basis points
  io.filler("");  // basis points type
  io.text(c.combo_legs_descrip);
  io.skipped_groups(8);  // combo legs
  io.skipped_groups(1);  // order combo leg prices
  io.skipped_groups(2);  // smart combo routing parameters
  io.int_max(o.scale_init_level_size);
  io.int_max(o.scale_subs_level_size);
  io.number_max(o.scale_price_increment);
  if (has_scale_extras(o.scale_price_increment)) {
    io.fillers(2);
    io.filler("");
    io.filler("0");
    io.fillers(2);
    io.filler("0");
  }
  io.text(o.hedge_type);
  if (!o.hedge_type.empty())
    io.text(o.hedge_param);
  io.boolean(o.opt_out_smart_routing);
  io.text(o.clearing_account);
  io.text(o.clearing_intent);
  io.boolean(o.not_held);
  bool has_delta_neutral_contract = false;
  io.boolean(has_delta_neutral_contract);
  if (has_delta_neutral_contract)
    io.fillers(3);
  io.text(o.algo_strategy);
  if (!o.algo_strategy.empty()) {
    io.list(o.algo_params, [&](TagValue& p) {
      io.text(p.tag);
      io.text(p.value);
    });
  }
  io.boolean(o.solicited);
  io.boolean(o.what_if);
  io.text(st.status);
  if (sv >= sv::kWhatIfExtFields) {
    io.text(st.init_margin_before);
    io.text(st.maint_margin_before);
    io.text(st.equity_with_loan_before);
    io.text(st.init_margin_change);
    io.text(st.maint_margin_change);
    io.text(st.equity_with_loan_change);
  }
  io.text(st.init_margin_after);
  io.text(st.maint_margin_after);
  io.text(st.equity_with_loan_after);
  io.number_max(st.commission);
  io.number_max(st.min_commission);
  io.number_max(st.max_commission);
  io.text(st.commission_currency);
  if (sv >= sv::kOrderPreviewFields) {
    io.text(st.margin_currency);
    io.number_max(st.init_margin_before_outside_rth);
    io.number_max(st.maint_margin_before_outside_rth);
    io.number_max(st.equity_with_loan_before_outside_rth);
    io.number_max(st.init_margin_change_outside_rth);
    io.number_max(st.maint_margin_change_outside_rth);
    io.number_max(st.equity_with_loan_change_outside_rth);
    io.number_max(st.init_margin_after_outside_rth);
    io.number_max(st.maint_margin_after_outside_rth);
    io.number_max(st.equity_with_loan_after_outside_rth);
    io.number_max(st.suggested_size);
    io.text(st.reject_reason);
    io.list(st.allocations, [&](OrderAllocation& a) {
      io.text(a.account);
      io.number_max(a.position);
      io.number_max(a.position_desired);
      io.number_max(a.position_after);
      io.number_max(a.desired_alloc_qty);
      io.number_max(a.allowed_alloc_qty);
      io.boolean(a.is_monetary);
    });
  }
  io.text(st.warning_text);
  io.boolean(o.randomize_size);
  io.boolean(o.randomize_price);
  if (sv >= sv::kPegBench && o.order_type == "PEG BENCH") {
    io.filler("0");
    io.filler("0");
    io.filler("0");
    io.filler("0");
    io.filler("");
  }
  conditions(io, o);
  io.text(o.adjusted_order_type);
  io.number_max(o.trigger_price);
  io.number_max(o.trail_stop_price);
  io.number_max(o.lmt_price_offset);
  io.number_max(o.adjusted_stop_price);
  io.number_max(o.adjusted_stop_limit_price);
  io.number_max(o.adjusted_trailing_amount);
  io.integer(o.adjustable_trailing_unit);
  if (sv >= sv::kSoftDollarTier)
    io.fillers(3);
  if (sv >= sv::kCashQty)
    io.number_max(o.cash_qty);
  if (sv >= sv::kAutoPriceForHedge)
    io.boolean(o.dont_use_auto_price_for_hedge);
  if (sv >= sv::kOrderContainer)
    io.boolean(o.is_oms_container);
  if (sv >= sv::kDPegOrders)
    io.boolean(o.discretionary_up_to_limit_price);
  if (sv >= sv::kPriceMgmtAlgo) {
    std::string text = o.use_price_mgmt_algo ? (*o.use_price_mgmt_algo ? "1" : "0") : "";
    io.text(text);
    if constexpr (IO::kReading) {
      if (text.empty()) {
        o.use_price_mgmt_algo.reset();
      } else {
        auto v = parse_integer(text);
        o.use_price_mgmt_algo = v ? *v != 0 : text == "true";
      }
    }
  }
  if (sv >= sv::kDuration)
    io.int_max(o.duration);
  if (sv >= sv::kPostToAts)
    io.int_max(o.post_to_ats);
  if (sv >= sv::kAutoCancelParent)
    io.boolean(o.auto_cancel_parent);
  if (sv >= sv::kPegBestPegMidOffsets) {
    io.int_max(o.min_trade_qty);
    io.int_max(o.min_compete_size);
    io.number_max(o.compete_against_best_offset);
    io.number_max(o.mid_offset_at_whole);
    io.number_max(o.mid_offset_at_half);
  }
  if (sv >= sv::kCustomerAccount)
    io.text(o.customer_account);
  if (sv >= sv::kProfessionalCustomer)
    io.boolean(o.professional_customer);
  if (sv >= sv::kBondAccruedInterest)
    io.text(o.bond_accrued_interest);
  if (sv >= sv::kIncludeOvernight)
    io.boolean(o.include_overnight);
  if (sv >= sv::kCmeTaggingFieldsInOpenOrder) {
    io.text(o.ext_operator);
    io.int_max(o.manual_order_indicator);
  }
  if (sv >= sv::kSubmitter)
    io.text(o.submitter);
  if (sv >= sv::kImbalanceOnly)
    io.boolean(o.imbalance_only);
}

template <class IO>
void contract_data(IO& io, ContractData& m, int sv) {
  ContractDetails& d = m.details;
  Contract& c = d.contract;
  if (sv < sv::kSizeRules)
    version_field(io, "8");
  io.integer(m.request_id);
  io.text(c.symbol);
  io.text(c.sec_type);
  io.text(c.last_trade_date_or_contract_month);
  if (sv >= sv::kLastTradeDate)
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
  if (sv >= sv::kMdSizeMultiplier && sv < sv::kSizeRules)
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
  io.list(d.sec_id_list, [&](TagValue& p) {
    io.text(p.tag);
    io.text(p.value);
  });
  if (sv >= sv::kAggGroup)
    io.integer(d.agg_group);
  if (sv >= sv::kUnderlyingInfo) {
    io.text(d.under_symbol);
    io.text(d.under_sec_type);
  }
  if (sv >= sv::kMarketRules)
    io.text(d.market_rule_ids);
  if (sv >= sv::kRealExpirationDate)
    io.text(d.real_expiration_date);
  if (sv >= sv::kStockType)
    io.text(d.stock_type);
  if (sv == sv::kFractionalSizeSupport)
    io.number(d.size_min_tick);
  if (sv >= sv::kSizeRules) {
    io.number(d.min_size);
    io.number(d.size_increment);
    io.number(d.suggested_size_increment);
  }
  if (sv >= sv::kFundDataFields && c.sec_type == "FUND") {
    d.fund_fields.resize(17);
    for (auto& f : d.fund_fields)
      io.text(f);
  }
  if (sv >= sv::kIneligibilityReasons) {
    io.list(d.ineligibility_reasons, [&](IneligibilityReason& r) {
      io.text(r.id);
      io.text(r.description);
    });
  }
}

template <class IO>
void execution_data(IO& io, ExecutionData& m, int sv) {
  Execution& e = m.execution;
  if (sv < sv::kLastLiquidity)
    version_field(io, "10");
  io.integer(m.request_id);
  io.integer(e.order_id);
  contract_short(io, m.contract);
  io.text(e.exec_id);
  io.text(e.time);
  io.text(e.acct_number);
  io.text(e.exchange);
  io.text(e.side);
  io.number(e.shares);
  io.number(e.price);
  io.long_integer(e.perm_id);
  io.integer(e.client_id);
  io.integer(e.liquidation);
  io.number(e.cum_qty);
  io.number(e.avg_price);
  io.text(e.order_ref);
  io.text(e.ev_rule);
  io.number(e.ev_multiplier);
  if (sv >= sv::kModelsSupport)
    io.text(e.model_code);
  if (sv >= sv::kLastLiquidity)
    io.integer(e.last_liquidity);
  if (sv >= sv::kPendingPriceRevision)
    io.boolean(e.pending_price_revision);
  if (sv >= sv::kSubmitter)
    io.text(e.submitter);
}

template <class IO>
void commission_report(IO& io, CommissionReport& m) {
  version_field(io, "1");
  io.text(m.exec_id);
  io.number(m.commission);
  io.text(m.currency);
  io.number_max(m.realized_pnl);
  io.number_max(m.yield);
  io.integer(m.yield_redemption_date);
}

template <class IO>
void position_row(IO& io, PositionRow& m) {
  version_field(io, "3");
  io.text(m.account);
  contract_short(io, m.contract);
  io.number(m.position);
  io.number(m.avg_cost);
}

template <class IO>
void symbol_samples(IO& io, SymbolSamples& m, int sv) {
  io.integer(m.request_id);
  io.list(m.descriptions, [&](ContractDescription& d) {
    io.integer(d.contract.con_id);
    io.text(d.contract.symbol);
    io.text(d.contract.sec_type);
    io.text(d.contract.primary_exchange);
    io.text(d.contract.currency);
    io.list(d.derivative_sec_types, [&](std::string& s) { io.text(s); });
    if (sv >= sv::kBondIssuerId) {
      io.text(d.contract.description);
      io.text(d.contract.issuer_id);
    }
  });
}

template <class IO>
void pnl(IO& io, Pnl& m, int sv) {
  io.integer(m.request_id);
  io.number(m.daily_pnl);
  auto optional_number = [&](std::optional<double>& v) {
    double d = v.value_or(0);
    io.number(d);
    if constexpr (IO::kReading)
      v = d;
  };
  if (sv >= sv::kUnrealizedPnl)
    optional_number(m.unrealized_pnl);
  if (sv >= sv::kRealizedPnl)
    optional_number(m.realized_pnl);
}

// Visits one incoming message's fields after its id.
template <class IO>
void incoming_fields(IO& io, Incoming& message, int sv) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, OrderStatus>) {
          order_status(io, m, sv);
        } else if constexpr (std::is_same_v<M, Notice>) {
          notice(io, m, sv);
        } else if constexpr (std::is_same_v<M, OpenOrder>) {
          open_order(io, m, sv);
        } else if constexpr (std::is_same_v<M, NextValidId>) {
          version_field(io, "1");
          io.integer(m.order_id);
        } else if constexpr (std::is_same_v<M, ContractData>) {
          contract_data(io, m, sv);
        } else if constexpr (std::is_same_v<M, ExecutionData>) {
          execution_data(io, m, sv);
        } else if constexpr (std::is_same_v<M, ManagedAccounts>) {
          version_field(io, "1");
          io.text(m.accounts);
        } else if constexpr (std::is_same_v<M, ContractDataEnd> ||
                             std::is_same_v<M, AccountSummaryEnd>) {
          version_field(io, "1");
          io.integer(m.request_id);
        } else if constexpr (std::is_same_v<M, OpenOrderEnd> || std::is_same_v<M, PositionEnd>) {
          version_field(io, "1");
        } else if constexpr (std::is_same_v<M, CommissionReport>) {
          commission_report(io, m);
        } else if constexpr (std::is_same_v<M, PositionRow>) {
          position_row(io, m);
        } else if constexpr (std::is_same_v<M, AccountSummaryRow>) {
          version_field(io, "1");
          io.integer(m.request_id);
          io.text(m.account);
          io.text(m.tag);
          io.text(m.value);
          io.text(m.currency);
        } else if constexpr (std::is_same_v<M, SymbolSamples>) {
          symbol_samples(io, m, sv);
        } else if constexpr (std::is_same_v<M, Pnl>) {
          pnl(io, m, sv);
        }
      },
      message);
}

std::optional<Incoming> empty_incoming(int32_t id) {
  switch (static_cast<InMsg>(id)) {
    case InMsg::OrderStatus:
      return OrderStatus{};
    case InMsg::ErrMsg:
      return Notice{};
    case InMsg::OpenOrder:
      return OpenOrder{};
    case InMsg::NextValidId:
      return NextValidId{};
    case InMsg::ContractData:
      return ContractData{};
    case InMsg::ExecutionData:
      return ExecutionData{};
    case InMsg::ManagedAccts:
      return ManagedAccounts{};
    case InMsg::ContractDataEnd:
      return ContractDataEnd{};
    case InMsg::OpenOrderEnd:
      return OpenOrderEnd{};
    case InMsg::CommissionReport:
      return CommissionReport{};
    case InMsg::Position:
      return PositionRow{};
    case InMsg::PositionEnd:
      return PositionEnd{};
    case InMsg::AccountSummary:
      return AccountSummaryRow{};
    case InMsg::AccountSummaryEnd:
      return AccountSummaryEnd{};
    case InMsg::SymbolSamples:
      return SymbolSamples{};
    case InMsg::Pnl:
      return Pnl{};
  }
  return std::nullopt;
}

InMsg incoming_id(const Incoming& message) {
  static constexpr InMsg ids[] = {InMsg::OrderStatus,    InMsg::ErrMsg,
                                  InMsg::OpenOrder,      InMsg::NextValidId,
                                  InMsg::ContractData,   InMsg::ExecutionData,
                                  InMsg::ManagedAccts,   InMsg::ContractDataEnd,
                                  InMsg::OpenOrderEnd,   InMsg::CommissionReport,
                                  InMsg::Position,       InMsg::PositionEnd,
                                  InMsg::AccountSummary, InMsg::AccountSummaryEnd,
                                  InMsg::SymbolSamples,  InMsg::Pnl};
  return ids[message.index()];
}

// ---- requests ----

template <class IO>
void contract_for_request(IO& io, Contract& c) {
  io.integer(c.con_id);
  io.text(c.symbol);
  io.text(c.sec_type);
  io.text(c.last_trade_date_or_contract_month);
  io.number(c.strike);
  io.text(c.right);
  io.text(c.multiplier);
  io.text(c.exchange);
  io.text(c.primary_exchange);
  io.text(c.currency);
  io.text(c.local_symbol);
  io.text(c.trading_class);
}

template <class IO>
void place_order(IO& io, PlaceOrder& m, int sv) {
  Order& o = m.order;
  Contract& c = m.contract;
  if (sv < sv::kOrderContainer)
    version_field(io, "45");
  io.integer(m.order_id);
  contract_for_request(io, c);
  io.text(c.sec_id_type);
  io.text(c.sec_id);
  io.text(o.action);
  io.number(o.total_quantity);
  io.text(o.order_type);
  io.number_max(o.lmt_price);
  io.number_max(o.aux_price);
  io.text(o.tif);
  io.text(o.oca_group);
  io.text(o.account);
  io.text(o.open_close);
  io.integer(o.origin);
  io.text(o.order_ref);
  io.boolean(o.transmit);
  io.integer(o.parent_id);
  io.boolean(o.block_order);
  io.boolean(o.sweep_to_fill);
  io.int_max(o.display_size);
  io.integer(o.trigger_method);
  io.boolean(o.outside_rth);
  io.boolean(o.hidden);
  if (c.sec_type == "BAG") {
    io.skipped_groups(8);  // combo legs
    io.skipped_groups(1);  // order combo leg prices
    io.skipped_groups(2);  // smart combo routing parameters
  }
  io.filler("");  // shares allocation, no longer used
  io.number(o.discretionary_amt);
  io.text(o.good_after_time);
  io.text(o.good_till_date);
  io.text(o.fa_group);
  io.text(o.fa_method);
  io.text(o.fa_percentage);
  if (sv < sv::kFaProfileDesupport)
    io.text(o.fa_profile);
  if (sv >= sv::kModelsSupport)
    io.text(o.model_code);
  io.integer(o.short_sale_slot);
  io.text(o.designated_location);
  io.integer(o.exempt_code);
  io.integer(o.oca_type);
  io.text(o.rule80a);
  io.text(o.settling_firm);
  io.boolean(o.all_or_none);
  io.int_max(o.min_qty);
  io.number_max(o.percent_offset);
  io.filler("0");  // e-trade only
  io.filler("0");  // firm quote only
  io.filler("");   // NBBO price cap
  io.integer(o.auction_strategy);
  io.number_max(o.starting_price);
  io.number_max(o.stock_ref_price);
  io.number_max(o.delta);
  io.number_max(o.stock_range_lower);
  io.number_max(o.stock_range_upper);
  io.filler("0");  // override percentage constraints
  io.number_max(o.volatility);
  io.int_max(o.volatility_type);
  io.text(o.delta_neutral_order_type);
  io.number_max(o.delta_neutral_aux_price);
  if (!o.delta_neutral_order_type.empty()) {
    io.filler("0");
    io.fillers(4);
    io.filler("0");
    io.filler("0");
    io.filler("");
  }
  io.integer(o.continuous_update);
  io.int_max(o.reference_price_type);
  io.number_max(o.trail_stop_price);
  io.number_max(o.trailing_percent);
  io.int_max(o.scale_init_level_size);
  io.int_max(o.scale_subs_level_size);
  io.number_max(o.scale_price_increment);
  if (has_scale_extras(o.scale_price_increment)) {
    io.fillers(2);
    io.filler("");
    io.filler("0");
    io.fillers(2);
    io.filler("0");
  }
  io.fillers(3);  // scale table, active start time, active stop time
  io.text(o.hedge_type);
  if (!o.hedge_type.empty())
    io.text(o.hedge_param);
  io.boolean(o.opt_out_smart_routing);
  io.text(o.clearing_account);
  io.text(o.clearing_intent);
  io.boolean(o.not_held);
  bool has_delta_neutral_contract = false;
  io.boolean(has_delta_neutral_contract);
  if (has_delta_neutral_contract)
    io.fillers(3);
  io.text(o.algo_strategy);
  if (!o.algo_strategy.empty()) {
    io.list(o.algo_params, [&](TagValue& p) {
      io.text(p.tag);
      io.text(p.value);
    });
  }
  io.text(o.algo_id);
  io.boolean(o.what_if);
  io.filler("");  // miscellaneous options
  io.boolean(o.solicited);
  io.boolean(o.randomize_size);
  io.boolean(o.randomize_price);
  if (o.order_type == "PEG BENCH") {
    io.filler("0");
    io.filler("0");
    io.filler("0");
    io.filler("0");
    io.filler("");
  }
  conditions(io, o);
  io.text(o.adjusted_order_type);
  io.number_max(o.trigger_price);
  io.number_max(o.lmt_price_offset);
  io.number_max(o.adjusted_stop_price);
  io.number_max(o.adjusted_stop_limit_price);
  io.number_max(o.adjusted_trailing_amount);
  io.integer(o.adjustable_trailing_unit);
  if (sv >= sv::kExtOperator)
    io.text(o.ext_operator);
  if (sv >= sv::kSoftDollarTier)
    io.fillers(2);
  if (sv >= sv::kCashQty)
    io.number_max(o.cash_qty);
  if (sv >= sv::kDecisionMaker) {
    io.text(o.mifid2_decision_maker);
    io.text(o.mifid2_decision_algo);
  }
  if (sv >= sv::kMifidExecution) {
    io.text(o.mifid2_execution_trader);
    io.text(o.mifid2_execution_algo);
  }
  if (sv >= sv::kAutoPriceForHedge)
    io.boolean(o.dont_use_auto_price_for_hedge);
  if (sv >= sv::kOrderContainer)
    io.boolean(o.is_oms_container);
  if (sv >= sv::kDPegOrders)
    io.boolean(o.discretionary_up_to_limit_price);
  if (sv >= sv::kPriceMgmtAlgo) {
    std::string text = o.use_price_mgmt_algo ? (*o.use_price_mgmt_algo ? "1" : "0") : "";
    io.text(text);
    if constexpr (IO::kReading) {
      if (text.empty()) {
        o.use_price_mgmt_algo.reset();
      } else {
        auto v = parse_integer(text);
        o.use_price_mgmt_algo = v ? *v != 0 : text == "true";
      }
    }
  }
  if (sv >= sv::kDuration)
    io.int_max(o.duration);
  if (sv >= sv::kPostToAts)
    io.int_max(o.post_to_ats);
  if (sv >= sv::kAutoCancelParent)
    io.boolean(o.auto_cancel_parent);
  if (sv >= sv::kAdvancedOrderReject)
    io.text(o.advanced_error_override);
  if (sv >= sv::kManualOrderTime)
    io.text(o.manual_order_time);
  if (sv >= sv::kPegBestPegMidOffsets) {
    bool mid_offsets = false;
    if (c.exchange == "IBKRATS")
      io.int_max(o.min_trade_qty);
    if (o.order_type == "PEG BEST") {
      io.int_max(o.min_compete_size);
      io.number_max(o.compete_against_best_offset);
      mid_offsets = o.compete_against_best_offset == HUGE_VAL;
    } else if (o.order_type == "PEG MID") {
      mid_offsets = true;
    }
    if (mid_offsets) {
      io.number_max(o.mid_offset_at_whole);
      io.number_max(o.mid_offset_at_half);
    }
  }
  if (sv >= sv::kCustomerAccount)
    io.text(o.customer_account);
  if (sv >= sv::kProfessionalCustomer)
    io.boolean(o.professional_customer);
  if (sv >= sv::kRfqFields && sv < sv::kUndoRfqFields)
    io.fillers(2);
  if (sv >= sv::kIncludeOvernight)
    io.boolean(o.include_overnight);
  if (sv >= sv::kCmeTaggingFields)
    io.int_max(o.manual_order_indicator);
  if (sv >= sv::kImbalanceOnly)
    io.boolean(o.imbalance_only);
}

template <class IO>
void cancel_order(IO& io, CancelOrder& m, int sv) {
  if (sv < sv::kCmeTaggingFields)
    version_field(io, "1");
  io.integer(m.order_id);
  if (sv >= sv::kManualOrderTime)
    io.text(m.manual_order_cancel_time);
  if (sv >= sv::kRfqFields && sv < sv::kUndoRfqFields) {
    io.filler("");
    io.filler("");
    io.filler("2147483647");
  }
  if (sv >= sv::kCmeTaggingFields) {
    io.text(m.ext_operator);
    // Written out in full: an unset indicator travels as 2147483647 here.
    if constexpr (IO::kReading) {
      io.int_max(m.manual_order_indicator);
    } else {
      io.integer(m.manual_order_indicator);
    }
  }
}

template <class IO>
void req_contract_data(IO& io, ReqContractData& m, int sv) {
  version_field(io, "8");
  io.integer(m.request_id);
  contract_for_request(io, m.contract);
  io.boolean(m.contract.include_expired);
  io.text(m.contract.sec_id_type);
  io.text(m.contract.sec_id);
  if (sv >= sv::kBondIssuerId)
    io.text(m.contract.issuer_id);
}

OutMsg outgoing_id(const Outgoing& request) {
  static constexpr OutMsg ids[] = {OutMsg::StartApi,
                                   OutMsg::ReqManagedAccts,
                                   OutMsg::ReqPositions,
                                   OutMsg::CancelPositions,
                                   OutMsg::ReqAllOpenOrders,
                                   OutMsg::ReqAccountSummary,
                                   OutMsg::CancelAccountSummary,
                                   OutMsg::ReqPnl,
                                   OutMsg::CancelPnl,
                                   OutMsg::PlaceOrder,
                                   OutMsg::CancelOrder,
                                   OutMsg::ReqMatchingSymbols,
                                   OutMsg::ReqContractData};
  return ids[request.index()];
}

std::optional<Outgoing> empty_outgoing(int32_t id) {
  switch (static_cast<OutMsg>(id)) {
    case OutMsg::StartApi:
      return StartApi{};
    case OutMsg::ReqManagedAccts:
      return ReqManagedAccts{};
    case OutMsg::ReqPositions:
      return ReqPositions{};
    case OutMsg::CancelPositions:
      return CancelPositions{};
    case OutMsg::ReqAllOpenOrders:
      return ReqAllOpenOrders{};
    case OutMsg::ReqAccountSummary:
      return ReqAccountSummary{};
    case OutMsg::CancelAccountSummary:
      return CancelAccountSummary{};
    case OutMsg::ReqPnl:
      return ReqPnl{};
    case OutMsg::CancelPnl:
      return CancelPnl{};
    case OutMsg::PlaceOrder:
      return PlaceOrder{};
    case OutMsg::CancelOrder:
      return CancelOrder{};
    case OutMsg::ReqMatchingSymbols:
      return ReqMatchingSymbols{};
    case OutMsg::ReqContractData:
      return ReqContractData{};
  }
  return std::nullopt;
}

template <class IO>
void outgoing_fields(IO& io, Outgoing& request, int sv) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, StartApi>) {
          version_field(io, "2");
          io.integer(m.client_id);
          io.text(m.optional_capabilities);
        } else if constexpr (std::is_same_v<M, ReqManagedAccts> ||
                             std::is_same_v<M, ReqPositions> ||
                             std::is_same_v<M, CancelPositions> ||
                             std::is_same_v<M, ReqAllOpenOrders>) {
          version_field(io, "1");
        } else if constexpr (std::is_same_v<M, ReqAccountSummary>) {
          version_field(io, "1");
          io.integer(m.request_id);
          io.text(m.group);
          io.text(m.tags);
        } else if constexpr (std::is_same_v<M, CancelAccountSummary>) {
          version_field(io, "1");
          io.integer(m.request_id);
        } else if constexpr (std::is_same_v<M, ReqPnl>) {
          io.integer(m.request_id);
          io.text(m.account);
          io.text(m.model_code);
        } else if constexpr (std::is_same_v<M, CancelPnl>) {
          io.integer(m.request_id);
        } else if constexpr (std::is_same_v<M, PlaceOrder>) {
          place_order(io, m, sv);
        } else if constexpr (std::is_same_v<M, CancelOrder>) {
          cancel_order(io, m, sv);
        } else if constexpr (std::is_same_v<M, ReqMatchingSymbols>) {
          io.integer(m.request_id);
          io.text(m.pattern);
        } else if constexpr (std::is_same_v<M, ReqContractData>) {
          req_contract_data(io, m, sv);
        }
      },
      request);
}

}  // namespace

bool is_warning_code(int32_t code) { return code >= 2100 && code < 2200; }

TwsResult<Incoming> decode_incoming(std::string_view body, int server_version) {
  FieldIn in(body);
  int32_t id = in.reader().integer();
  if (!in.ok())
    return protocol_error(fmt::format("unreadable message id: {}", *in.reader().problem()));
  auto message = empty_incoming(id);
  if (!message)
    return Incoming{OtherMessage{id}};
  incoming_fields(in, *message, server_version);
  if (!in.ok()) {
    return protocol_error(fmt::format("could not read {} message: {}", incoming_name(*message),
                                      *in.reader().problem()));
  }
  if (auto* open = std::get_if<OpenOrder>(&*message))
    open->order.order_id = open->order_id;
  return std::move(*message);
}

std::string encode_incoming(const Incoming& message, int server_version) {
  if (std::holds_alternative<OtherMessage>(message))
    return {};
  Incoming copy = message;
  FieldOut out;
  int32_t id = static_cast<int32_t>(incoming_id(copy));
  out.integer(id);
  incoming_fields(out, copy, server_version);
  return out.body();
}

std::string encode_outgoing(const Outgoing& request, int server_version) {
  if (std::holds_alternative<OtherRequest>(request))
    return {};
  Outgoing copy = request;
  FieldOut out;
  int32_t id = static_cast<int32_t>(outgoing_id(copy));
  out.integer(id);
  outgoing_fields(out, copy, server_version);
  return out.body();
}

TwsResult<Outgoing> decode_outgoing(std::string_view body, int server_version) {
  FieldIn in(body);
  int32_t id = in.reader().integer();
  if (!in.ok())
    return protocol_error(fmt::format("unreadable request id: {}", *in.reader().problem()));
  auto request = empty_outgoing(id);
  if (!request)
    return Outgoing{OtherRequest{id}};
  outgoing_fields(in, *request, server_version);
  if (auto* place = std::get_if<PlaceOrder>(&*request))
    place->order.order_id = place->order_id;
  if (!in.ok()) {
    return protocol_error(fmt::format("could not read {} request: {}", outgoing_name(*request),
                                      *in.reader().problem()));
  }
  return std::move(*request);
}

std::string_view incoming_name(const Incoming& message) {
  static constexpr std::string_view names[] = {"ORDER_STATUS",
                                               "ERR_MSG",
                                               "OPEN_ORDER",
                                               "NEXT_VALID_ID",
                                               "CONTRACT_DATA",
                                               "EXECUTION_DATA",
                                               "MANAGED_ACCTS",
                                               "CONTRACT_DATA_END",
                                               "OPEN_ORDER_END",
                                               "COMMISSION_REPORT",
                                               "POSITION",
                                               "POSITION_END",
                                               "ACCOUNT_SUMMARY",
                                               "ACCOUNT_SUMMARY_END",
                                               "SYMBOL_SAMPLES",
                                               "PNL",
                                               "OTHER"};
  return names[message.index()];
}

std::string_view outgoing_name(const Outgoing& request) {
  static constexpr std::string_view names[] = {"START_API",
                                               "REQ_MANAGED_ACCTS",
                                               "REQ_POSITIONS",
                                               "CANCEL_POSITIONS",
                                               "REQ_ALL_OPEN_ORDERS",
                                               "REQ_ACCOUNT_SUMMARY",
                                               "CANCEL_ACCOUNT_SUMMARY",
                                               "REQ_PNL",
                                               "CANCEL_PNL",
                                               "PLACE_ORDER",
                                               "CANCEL_ORDER",
                                               "REQ_MATCHING_SYMBOLS",
                                               "REQ_CONTRACT_DATA",
                                               "OTHER"};
  return names[request.index()];
}

}  // namespace tidedesk::ibkr::tws
