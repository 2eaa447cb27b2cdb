/*
 * Describes the wire layout of each order message as one template over an IO type that either
 * reads or writes, so a single sequence of calls serves both directions and `IO::kReading` picks
 * the few steps that differ. The runs of order fields that PLACE_ORDER and OPEN_ORDER share are
 * helpers in the anonymous namespace, and each message's `layout` calls them in its own order.
 * Each layout gets the server version, which adds, drops or moves fields. Calls must follow wire
 * order exactly, because a missing or extra field shifts every field after it. The macro at the
 * end instantiates every layout.
 */
#include "core/ibkr/tws/order_messages.h"

#include <cmath>

#include "core/ibkr/tws/contract_messages.h"
#include "core/ibkr/tws/field_io.h"

namespace tidedesk::ibkr::tws {

namespace {

// Runs of order fields that PLACE_ORDER and OPEN_ORDER share, kept once so both read alike.

// action through orderRef.
template <class IO>
void order_head(IO& io, Order& o) {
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
}

// The financial-advisor fields, then modelCode.
template <class IO>
void fa_fields(IO& io, Order& o, int server_version) {
  io.text(o.fa_group);
  io.text(o.fa_method);
  io.text(o.fa_percentage);
  // The profile travels only below `kFaProfileDesupport` and modelCode only from `kModelsSupport`,
  // so a version in both ranges carries both, profile first.
  if (server_version < sv::kFaProfileDesupport)
    io.text(o.fa_profile);
  if (server_version >= sv::kModelsSupport)
    io.text(o.model_code);
}

// auctionStrategy through stockRangeUpper.
template <class IO>
void box_fields(IO& io, Order& o) {
  io.integer(o.auction_strategy);
  io.number_max(o.starting_price);
  io.number_max(o.stock_ref_price);
  io.number_max(o.delta);
  io.number_max(o.stock_range_lower);
  io.number_max(o.stock_range_upper);
}

// volatility through trailingPercent; a delta-neutral order type adds its eight fields.
template <class IO>
void volatility_fields(IO& io, Order& o) {
  io.number_max(o.volatility);
  io.int_max(o.volatility_type);
  io.text(o.delta_neutral_order_type);
  io.number_max(o.delta_neutral_aux_price);
  // When reading, `delta_neutral_order_type` was filled one field earlier, so the value just read
  // decides whether the eight slots follow. None of the eight is kept in `Order`.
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
}

// Both tests must pass: an increment of 0.05 adds the extra fields, while 0, a negative value or
// `kUnsetDouble` adds none.
bool has_scale_extras(double increment) { return increment > 0 && increment != kUnsetDouble; }

// The scale-order fields; a positive price increment adds seven more.
template <class IO>
void scale_fields(IO& io, Order& o) {
  io.int_max(o.scale_init_level_size);
  io.int_max(o.scale_subs_level_size);
  io.number_max(o.scale_price_increment);
  // When reading, this checks the increment parsed on the line above, so that value picks between
  // the short and the long layout. None of the seven extra values is stored.
  if (has_scale_extras(o.scale_price_increment)) {
    io.fillers(2);
    io.filler("");
    io.filler("0");
    io.fillers(2);
    io.filler("0");
  }
}

// hedgeType through the algo parameters.
template <class IO>
void hedge_and_algo_fields(IO& io, Order& o) {
  io.text(o.hedge_type);
  // `hedge_param` travels only for a non-empty hedge type, and when reading that is the type just
  // read.
  if (!o.hedge_type.empty())
    io.text(o.hedge_param);
  io.boolean(o.opt_out_smart_routing);
  io.text(o.clearing_account);
  io.text(o.clearing_intent);
  io.boolean(o.not_held);
  // The delta-neutral contract is not modelled. Writing always sends false, and if a server sends
  // true, the three fields that follow are passed over and dropped.
  bool has_delta_neutral_contract = false;
  io.boolean(has_delta_neutral_contract);
  if (has_delta_neutral_contract)
    io.fillers(3);
  io.text(o.algo_strategy);
  // The parameter list travels only when a strategy is named. Each entry goes as tag then value.
  if (!o.algo_strategy.empty()) {
    io.list(o.algo_params, [&](TagValue& p) {
      io.text(p.tag);
      io.text(p.value);
    });
  }
}

// The five fields of a "PEG BENCH" order.
template <class IO>
void peg_bench_fields(IO& io, const Order& o) {
  // Matches the order type exactly, so any other spelling or case carries none of the five fields.
  // None of them is stored in `Order`.
  if (o.order_type != "PEG BENCH")
    return;
  io.filler("0");
  io.filler("0");
  io.filler("0");
  io.filler("0");
  io.filler("");
}

// The fields of one order condition after its type.
int condition_field_count(int32_t type) {
  // The count excludes the type field itself. For example, a price condition (1) has six text
  // fields after its type. Type 2 and any type outside 1 and 3 to 7 give -1, which `conditions`
  // treats as unknown.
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
  // Each condition travels as its integer type followed by the number of text fields its type
  // calls for.
  io.list(o.conditions, [&](OrderCondition& c) {
    io.integer(c.type);
    int n = condition_field_count(c.type);
    // When reading, an unknown type fails the reader and leaves this element with its fields
    // unread. When writing, the resize changes the caller's order: an unknown type sends only its
    // type, and a type-4 condition holding five fields is cut to three.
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
  // Both flags travel only when the list is non-empty. When reading, that is the list just parsed.
  if (!o.conditions.empty()) {
    io.boolean(o.conditions_ignore_rth);
    io.boolean(o.conditions_cancel_order);
  }
}

// dontUseAutoPriceForHedge through autoCancelParent, by version.
template <class IO>
void price_management_fields(IO& io, Order& o, int server_version) {
  if (server_version >= sv::kAutoPriceForHedge)
    io.boolean(o.dont_use_auto_price_for_hedge);
  if (server_version >= sv::kOrderContainer)
    io.boolean(o.is_oms_container);
  if (server_version >= sv::kDPegOrders)
    io.boolean(o.discretionary_up_to_limit_price);
  if (server_version >= sv::kPriceMgmtAlgo) {
    // Encodes the three states as empty for unset, "1" for true and "0" for false. Reading maps
    // empty back to unset and any integer to true when it is non-zero, so "2" gives true. Other
    // text gives true only when it is exactly "true", so "false" gives false.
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
  if (server_version >= sv::kDuration)
    io.int_max(o.duration);
  if (server_version >= sv::kPostToAts)
    io.int_max(o.post_to_ats);
  if (server_version >= sv::kAutoCancelParent)
    io.boolean(o.auto_cancel_parent);
}

template <class IO>
void customer_fields(IO& io, Order& o, int server_version) {
  if (server_version >= sv::kCustomerAccount)
    io.text(o.customer_account);
  if (server_version >= sv::kProfessionalCustomer)
    io.boolean(o.professional_customer);
}

// The order preview of an open order's state, from server version 195.
template <class IO>
void order_preview_fields(IO& io, OrderState& st) {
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

// The state part of OPEN_ORDER, from status through warningText.
template <class IO>
void order_state_fields(IO& io, OrderState& st, int server_version) {
  io.text(st.status);
  // The before and change margins travel only from `kWhatIfExtFields`, while the after margins
  // always travel.
  if (server_version >= sv::kWhatIfExtFields) {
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
  // The whole preview block sits between `commission_currency` and `warning_text`, so older
  // servers send the warning right after the currency.
  if (server_version >= sv::kOrderPreviewFields)
    order_preview_fields(io, st);
  io.text(st.warning_text);
}

}  // namespace

// A single version gate does two things here: below `kMarketCapPrice` a version field "6" leads
// the message, and from that version on it is gone and `mkt_cap_price` trails instead.
template <class IO>
void layout(IO& io, OrderStatus& m, int server_version) {
  if (server_version < sv::kMarketCapPrice)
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
  if (server_version >= sv::kMarketCapPrice)
    io.number(m.mkt_cap_price);
}

template <class IO>
void layout(IO& io, OpenOrder& m, int server_version) {
  Order& o = m.order;
  Contract& c = m.contract;
  // Below the order-container version servers send a message version here; it is not modelCode.
  // Its value is written as the server version, which is what the field means from 145 on.
  if (server_version < sv::kOrderContainer)
    version_field(io, std::to_string(server_version));
  io.integer(m.order_id);
  // Keeps the embedded order's id equal to the message's id after reading. Writing sends only
  // `m.order_id` and ignores `o.order_id`.
  if constexpr (IO::kReading) {
    o.order_id = m.order_id;
  }
  contract_short(io, c);
  order_head(io, o);
  io.integer(o.client_id);
  io.long_integer(o.perm_id);
  io.boolean(o.outside_rth);
  io.boolean(o.hidden);
  io.number(o.discretionary_amt);
  io.text(o.good_after_time);
  io.filler("");  // shares allocation, no longer used
  fa_fields(io, o, server_version);
  io.text(o.good_till_date);
  io.text(o.rule80a);
  io.number_max(o.percent_offset);
  io.text(o.settling_firm);
  io.integer(o.short_sale_slot);
  io.text(o.designated_location);
  io.integer(o.exempt_code);
  box_fields(io, o);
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
  volatility_fields(io, o);
  io.filler("");  // basis points
  io.filler("");  // basis points type
  // Only the combo description is kept. The legs, leg prices and smart-routing parameters that
  // follow are passed over, not stored.
  io.text(c.combo_legs_descrip);
  io.skipped_groups(8);  // combo legs
  io.skipped_groups(1);  // order combo leg prices
  io.skipped_groups(2);  // smart combo routing parameters
  scale_fields(io, o);
  hedge_and_algo_fields(io, o);
  io.boolean(o.solicited);
  io.boolean(o.what_if);
  // The order state sits inside the order fields, between `what_if` and `randomize_size`, so it
  // has to be handled at this exact point.
  order_state_fields(io, m.order_state, server_version);
  io.boolean(o.randomize_size);
  io.boolean(o.randomize_price);
  // In OPEN_ORDER the peg-bench fields need `kPegBench`, whereas PLACE_ORDER handles them at every
  // version.
  if (server_version >= sv::kPegBench)
    peg_bench_fields(io, o);
  conditions(io, o);
  io.text(o.adjusted_order_type);
  io.number_max(o.trigger_price);
  // `trail_stop_price` travels twice in OPEN_ORDER, once in the volatility run and again here, so
  // when reading, this later value is the one kept.
  io.number_max(o.trail_stop_price);
  io.number_max(o.lmt_price_offset);
  io.number_max(o.adjusted_stop_price);
  io.number_max(o.adjusted_stop_limit_price);
  io.number_max(o.adjusted_trailing_amount);
  io.integer(o.adjustable_trailing_unit);
  if (server_version >= sv::kSoftDollarTier)
    io.fillers(3);
  if (server_version >= sv::kCashQty)
    io.number_max(o.cash_qty);
  price_management_fields(io, o, server_version);
  // OPEN_ORDER always carries all five from this version on, unlike PLACE_ORDER, which picks them
  // by exchange and order type.
  if (server_version >= sv::kPegBestPegMidOffsets) {
    io.int_max(o.min_trade_qty);
    io.int_max(o.min_compete_size);
    io.number_max(o.compete_against_best_offset);
    io.number_max(o.mid_offset_at_whole);
    io.number_max(o.mid_offset_at_half);
  }
  customer_fields(io, o, server_version);
  if (server_version >= sv::kBondAccruedInterest)
    io.text(o.bond_accrued_interest);
  if (server_version >= sv::kIncludeOvernight)
    io.boolean(o.include_overnight);
  if (server_version >= sv::kCmeTaggingFieldsInOpenOrder) {
    io.text(o.ext_operator);
    io.int_max(o.manual_order_indicator);
  }
  if (server_version >= sv::kSubmitter)
    io.text(o.submitter);
  if (server_version >= sv::kImbalanceOnly)
    io.boolean(o.imbalance_only);
}

template <class IO>
void layout(IO& io, OpenOrderEnd&, int) {
  version_field(io, "1");
}

// The request id comes before the execution's order id. The version field "10" leads only below
// `kLastLiquidity`.
template <class IO>
void layout(IO& io, ExecutionData& m, int server_version) {
  Execution& e = m.execution;
  if (server_version < sv::kLastLiquidity)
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
  if (server_version >= sv::kModelsSupport)
    io.text(e.model_code);
  if (server_version >= sv::kLastLiquidity)
    io.integer(e.last_liquidity);
  if (server_version >= sv::kPendingPriceRevision)
    io.boolean(e.pending_price_revision);
  if (server_version >= sv::kSubmitter)
    io.text(e.submitter);
}

template <class IO>
void layout(IO& io, CommissionReport& m, int) {
  version_field(io, "1");
  io.text(m.exec_id);
  io.number(m.commission);
  io.text(m.currency);
  io.number_max(m.realized_pnl);
  io.number_max(m.yield);
  io.integer(m.yield_redemption_date);
}

template <class IO>
void layout(IO& io, ReqAllOpenOrders&, int) {
  version_field(io, "1");
}

template <class IO>
void layout(IO& io, PlaceOrder& m, int server_version) {
  Order& o = m.order;
  Contract& c = m.contract;
  if (server_version < sv::kOrderContainer)
    version_field(io, "45");
  io.integer(m.order_id);
  // Mirrors OPEN_ORDER, so that a read-back order carries the message's id.
  if constexpr (IO::kReading) {
    o.order_id = m.order_id;
  }
  contract_for_request(io, c);
  io.text(c.sec_id_type);
  io.text(c.sec_id);
  order_head(io, o);
  io.boolean(o.transmit);
  io.integer(o.parent_id);
  io.boolean(o.block_order);
  io.boolean(o.sweep_to_fill);
  io.int_max(o.display_size);
  io.integer(o.trigger_method);
  io.boolean(o.outside_rth);
  io.boolean(o.hidden);
  // The three combo groups appear only for a "BAG" contract, matched exactly.
  if (c.sec_type == "BAG") {
    io.skipped_groups(8);  // combo legs
    io.skipped_groups(1);  // order combo leg prices
    io.skipped_groups(2);  // smart combo routing parameters
  }
  io.filler("");  // shares allocation, no longer used
  io.number(o.discretionary_amt);
  io.text(o.good_after_time);
  io.text(o.good_till_date);
  fa_fields(io, o, server_version);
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
  box_fields(io, o);
  io.filler("0");  // override percentage constraints
  volatility_fields(io, o);
  scale_fields(io, o);
  io.fillers(3);  // scale table, active start time, active stop time
  hedge_and_algo_fields(io, o);
  io.text(o.algo_id);
  io.boolean(o.what_if);
  io.filler("");  // miscellaneous options
  io.boolean(o.solicited);
  io.boolean(o.randomize_size);
  io.boolean(o.randomize_price);
  peg_bench_fields(io, o);
  conditions(io, o);
  io.text(o.adjusted_order_type);
  io.number_max(o.trigger_price);
  io.number_max(o.lmt_price_offset);
  io.number_max(o.adjusted_stop_price);
  io.number_max(o.adjusted_stop_limit_price);
  io.number_max(o.adjusted_trailing_amount);
  io.integer(o.adjustable_trailing_unit);
  if (server_version >= sv::kExtOperator)
    io.text(o.ext_operator);
  if (server_version >= sv::kSoftDollarTier)
    io.fillers(2);
  if (server_version >= sv::kCashQty)
    io.number_max(o.cash_qty);
  if (server_version >= sv::kDecisionMaker) {
    io.text(o.mifid2_decision_maker);
    io.text(o.mifid2_decision_algo);
  }
  if (server_version >= sv::kMifidExecution) {
    io.text(o.mifid2_execution_trader);
    io.text(o.mifid2_execution_algo);
  }
  price_management_fields(io, o, server_version);
  if (server_version >= sv::kAdvancedOrderReject)
    io.text(o.advanced_error_override);
  if (server_version >= sv::kManualOrderTime)
    io.text(o.manual_order_time);
  // Chooses fields by the contract and order type already handled earlier in this message.
  // `min_trade_qty` travels only for the exchange "IBKRATS". A "PEG BEST" order sends its compete
  // size and offset, and adds the mid offsets only when that offset equals `HUGE_VAL`, so an
  // offset of 0.02 stops after the offset. "PEG MID" always sends both mid offsets.
  if (server_version >= sv::kPegBestPegMidOffsets) {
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
  customer_fields(io, o, server_version);
  // Two fields travel only inside the half-open window from `kRfqFields` up to `kUndoRfqFields`,
  // and none are stored.
  if (server_version >= sv::kRfqFields && server_version < sv::kUndoRfqFields)
    io.fillers(2);
  if (server_version >= sv::kIncludeOvernight)
    io.boolean(o.include_overnight);
  // PLACE_ORDER sends the indicator from `kCmeTaggingFields`, but sends `ext_operator` earlier,
  // from `kExtOperator`.
  if (server_version >= sv::kCmeTaggingFields)
    io.int_max(o.manual_order_indicator);
  if (server_version >= sv::kImbalanceOnly)
    io.boolean(o.imbalance_only);
}

template <class IO>
void layout(IO& io, CancelOrder& m, int server_version) {
  // The leading version field "1" is dropped from `kCmeTaggingFields`, which is also the version
  // that adds the operator and indicator at the end.
  if (server_version < sv::kCmeTaggingFields)
    version_field(io, "1");
  io.integer(m.order_id);
  if (server_version >= sv::kManualOrderTime)
    io.text(m.manual_order_cancel_time);
  // These three placeholders travel only inside the same RFQ version window as in PLACE_ORDER.
  if (server_version >= sv::kRfqFields && server_version < sv::kUndoRfqFields) {
    io.filler("");
    io.filler("");
    io.filler("2147483647");
  }
  if (server_version >= sv::kCmeTaggingFields) {
    io.text(m.ext_operator);
    // Written out in full: an unset indicator travels as 2147483647 here.
    if constexpr (IO::kReading) {
      io.int_max(m.manual_order_indicator);
    } else {
      io.integer(m.manual_order_indicator);
    }
  }
}

// Expands the instantiation macro once for each message named in `TIDEDESK_TWS_ORDER_MESSAGES`.
TIDEDESK_TWS_ORDER_MESSAGES(TIDEDESK_TWS_INSTANTIATE_LAYOUT)

}  // namespace tidedesk::ibkr::tws
