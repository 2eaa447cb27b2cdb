/*
 * Turns an AccountState into the plain-text status, positions, orders and accounts reports, and
 * prints each one to standard output. Each report function only reads the state and appends lines
 * to one string. The helpers above them pad by character count, format numbers and pass each
 * broker text through display_text before it enters the output. The print_* functions only write
 * the finished string, so tests can compare the *_report results directly.
 */
#include "cli/reports.h"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "core/base/output.h"
#include "core/base/utf8.h"

namespace tidedesk::cli {
namespace {

// Pads with blanks to `width` characters (fmt would count wide characters twice).
std::string left(std::string_view text, std::size_t width) {
  // A text already at or over `width` is returned whole, so a long symbol widens its row instead
  // of being cut.
  std::string out(text);
  const std::size_t n = char_count(text);
  if (n < width)
    out.append(width - n, ' ');
  return out;
}

// Mirrors left, with the blanks in front: "Qty" at width 8 becomes five blanks, then the letters.
std::string right(std::string_view text, std::size_t width) {
  const std::size_t n = char_count(text);
  std::string out = n < width ? std::string(width - n, ' ') : std::string();
  out.append(text);
  return out;
}

// A float with exactly `precision` digits after the point, right-aligned.
std::string number(double value, int precision, std::size_t width) {
  // NaN and the infinities are spelled out here rather than by fmt, then padded like any other
  // number.
  if (std::isnan(value))
    return right("NaN", width);
  if (std::isinf(value))
    return right(value > 0 ? "inf" : "-inf", width);
  // Rounds to the precision: the tests expect 187.125 at precision 2 to print as 187.12, and -2.25
  // at precision 1 as -2.2.
  return right(fmt::format("{:.{}f}", value, precision), width);
}

// Broker texts are shown through display_text, so no control character reaches the terminal.
std::string text_or_unknown(const std::optional<std::string>& text) {
  // An absent text becomes the literal "?", which does not go through display_text.
  return text ? display_text(*text) : "?";
}

std::string_view account_type(const Account& account) {
  // An unset paper_money counts as false, so an account that does not say shows "Live".
  return account.paper_money.value_or(false) ? "Paper" : "Live";
}

std::string position_symbol(const Position& position) {
  // The symbol comes first, then the position key's code; a missing key, or a key without a code,
  // gives "?".
  if (position.symbol)
    return display_text(*position.symbol);
  if (position.positionKey && position.positionKey->positionCode) {
    return display_text(*position.positionKey->positionCode);
  }
  return "?";
}

}  // namespace

std::string status_report(const AccountState& state) {
  std::string out = "=== Account Status ===\n";
  // Without a current account, the Account, Type and Currency lines are left out, and the counts
  // follow the heading.
  if (const auto& account = state.current_account) {
    out += fmt::format("Account:  {} ({})\n", display_text(account->id),
                       text_or_unknown(account->account_code));
    out += fmt::format("Type:     {}\n", account_type(*account));
    if (account->currency)
      out += fmt::format("Currency: {}\n", display_text(*account->currency));
  }
  if (const auto& m = state.metrics) {
    out += "\n--- Metrics ---\n";
    // This table fixes the labels and their order; a metric not listed here never shows. Each
    // label is 17 characters wide, so the values, right-aligned at width 12, line up.
    const std::pair<const char*, const std::optional<double>*> lines[] = {
        {"Equity:          ", &m->equity},         {"Cash Balance:    ", &m->cashWithoutLoan},
        {"Available Funds: ", &m->availableFunds}, {"Open P&L:        ", &m->openPl},
        {"Initial Margin:  ", &m->initialMargin},
    };
    for (const auto& [label, value] : lines) {
      // Only metrics that are set get a line, but the section heading is printed as soon as
      // metrics exist, even when none is set.
      if (*value)
        out += fmt::format("{}{}\n", label, number(**value, 2, 12));
    }
  }
  // The counts are printed even with no account and no metrics, so an empty state still yields
  // four lines.
  out +=
      fmt::format("\nPositions: {}\nOrders:    {}\n", state.positions.size(), state.orders.size());
  return out;
}

std::string positions_report(const AccountState& state) {
  if (state.positions.empty())
    return "No open positions.\n";
  std::string out = fmt::format("{} {} {} {}\n", left("Symbol", 10), right("Qty", 8),
                                right("Cost", 12), right("Cost Basis", 12));
  out += std::string(46, '-') + "\n";
  for (const Position& p : state.positions) {
    // An absent quantity, cost or cost basis shows as 0 in its column.
    out += fmt::format("{} {} {} {}\n", left(position_symbol(p), 10),
                       number(p.quantity.value_or(0), 1, 8), number(p.cost.value_or(0), 2, 12),
                       number(p.costBasis.value_or(0), 2, 12));
  }
  return out;
}

std::string orders_report(const AccountState& state) {
  if (state.orders.empty())
    return "No pending orders.\n";
  std::string out =
      fmt::format("{} {} {} {} {} {}\n", left("Symbol", 10), right("Side", 6), right("Type", 8),
                  right("Qty", 8), right("Price", 10), right("Status", 10));
  out += std::string(58, '-') + "\n";
  for (const Order& o : state.orders) {
    // An order without legs (every IB order, a DXtrade order with an empty list) still has its
    // own quantity and limit price; showing 0 there would hide the order's size.
    const OrderLeg* leg = o.legs && !o.legs->empty() ? &o.legs->front() : nullptr;
    // Quantity and price come from the same source: a leg without a price shows 0, not the order's
    // limit price.
    const double quantity = (leg != nullptr ? leg->quantity : o.quantity).value_or(0);
    const double price = (leg != nullptr ? leg->price : o.limitPrice).value_or(0);
    out += fmt::format("{} {} {} {} {} {}\n", left(text_or_unknown(o.instrument), 10),
                       right(text_or_unknown(o.side), 6), right(text_or_unknown(o.type), 8),
                       number(quantity, 1, 8), number(price, 2, 10),
                       right(text_or_unknown(o.status), 10));
  }
  return out;
}

std::string accounts_report(const AccountState& state) {
  std::string out = "=== Accounts ===\n";
  // Looked up once. An account is marked " *" when its id equals this id; an id that matches no
  // listed account marks none.
  const std::optional<std::string> current_id = state.current_account_id();
  for (const Account& a : state.accounts) {
    std::string asset_types;
    if (a.trade_asset_types)
      asset_types = display_text(fmt::format("{}", fmt::join(*a.trade_asset_types, ", ")));
    out += fmt::format("  {} ({}) - {} {}{}\n", display_text(a.id), text_or_unknown(a.account_code),
                       account_type(a), asset_types, current_id && *current_id == a.id ? " *" : "");
  }
  return out;
}

// Each print_* builds the whole report first and then writes it with one write_stdout call.
void print_status(const AccountState& state) { write_stdout(status_report(state)); }
void print_positions(const AccountState& state) { write_stdout(positions_report(state)); }
void print_orders(const AccountState& state) { write_stdout(orders_report(state)); }
void print_accounts(const AccountState& state) { write_stdout(accounts_report(state)); }

}  // namespace tidedesk::cli
