#pragma once

// Layouts of the contract messages, requests and answers: contract details and symbol search,
// and the two runs of contract fields that other messages carry. Each `layout` visits the
// fields of a message after its id with FieldIn or FieldOut (field_io.h).

#include "core/ibkr/tws/field_io.h"
#include "core/ibkr/tws/messages.h"

namespace tidedesk::ibkr::tws {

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

template <class IO>
void layout(IO& io, ContractData& m, int sv);
template <class IO>
void layout(IO& io, ContractDataEnd& m, int sv);
template <class IO>
void layout(IO& io, SymbolSamples& m, int sv);
template <class IO>
void layout(IO& io, ReqContractData& m, int sv);
template <class IO>
void layout(IO& io, ReqMatchingSymbols& m, int sv);

}  // namespace tidedesk::ibkr::tws
