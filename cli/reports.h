#pragma once

#include <string>

#include "core/trading/state.h"

namespace tidedesk::cli {

// The four account reports, printed from the state that the connect returned. They only read the
// state, call no broker and cannot fail. Each *_report builds the report's text; each print_*
// writes that text to standard output.
//
// Shared rules: an absent text shows "?"; an absent number shows 0 in the tables; the account
// type is "Paper" only when paper_money is true, else "Live"; column widths count characters,
// not bytes, and a longer value is printed whole; floats that are not finite show NaN, inf, -inf.
// The orders table shows the first leg's quantity and price, or the order's own quantity and
// limit price when it has no leg.
std::string status_report(const AccountState& state);
std::string positions_report(const AccountState& state);
std::string orders_report(const AccountState& state);
std::string accounts_report(const AccountState& state);

void print_status(const AccountState& state);
void print_positions(const AccountState& state);
void print_orders(const AccountState& state);
void print_accounts(const AccountState& state);

}  // namespace tidedesk::cli
