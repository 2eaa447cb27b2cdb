#include "core/trading/state.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/base/debug.h"
#include "core/base/value_forms.h"

namespace tidedesk {
namespace {

std::optional<std::string> id_of(const std::optional<Account>& account) {
  if (!account)
    return std::nullopt;
  return account->id;
}

// Gives positions without a symbol the symbol of the instrument their key names, from the
// instruments known now.
void fill_symbols(std::vector<Position>& positions, const InstrumentList& instruments) {
  for (Position& position : positions) {
    if (position.symbol || !position.positionKey || !position.positionKey->instrumentId)
      continue;
    if (const Instrument* instrument = instruments.find_id(*position.positionKey->instrumentId))
      position.symbol = instrument->symbol;
  }
}

std::optional<AccountMetrics> cached_metrics(const AccountState& state,
                                             const std::optional<std::string>& account_id) {
  if (!account_id)
    return std::nullopt;
  auto found = state.metrics_by_account.find(*account_id);
  if (found == state.metrics_by_account.end())
    return std::nullopt;
  return found->second;
}

// Marks `id` as the account buffered most recently and releases the lists of the accounts
// beyond the kept number, oldest first.
void note_buffered(AccountState& state, const std::string& id) {
  auto& ids = state.pending_accounts;
  if (auto at = std::find(ids.begin(), ids.end(), id); at != ids.end())
    ids.erase(at);
  ids.push_back(id);
  while (ids.size() > kPendingAccountsKept) {
    std::string oldest = std::move(ids.front());
    ids.pop_front();
    state.pending_positions.erase(oldest);
    state.pending_orders.erase(oldest);
    debug_line([&] {
      return fmt::format(
          "[ws] Dropped the buffered lists of account {}: only the last {} accounts are kept",
          oldest, kPendingAccountsKept);
    });
  }
}

// The number of records and texts in an update's list, 0 for an update without one.
struct ListLength {
  std::size_t operator()(const StateUpdate::Accounts& u) const { return u.available.size(); }
  std::size_t operator()(const StateUpdate::Orders& u) const { return u.orders.size(); }
  std::size_t operator()(const StateUpdate::Positions& u) const { return u.positions.size(); }
  std::size_t operator()(const StateUpdate::Instruments& u) const { return u.instruments.size(); }
  std::size_t operator()(const StateUpdate::ShortLocateDestinations& u) const {
    return u.codes.size();
  }
  template <class Other>
  std::size_t operator()(const Other&) const {
    return 0;
  }
};

class Applier {
 public:
  explicit Applier(AccountState& state) : s_(state) {}

  void operator()(StateUpdate::Accounts& u) {
    const std::optional<std::string> old_id = id_of(s_.current_account);
    const std::optional<std::string> new_id = id_of(u.current);
    debug_line([&] {
      return fmt::format("[state] ACCOUNTS: old_current={} new_current={} available={}",
                         optional_form(old_id), optional_form(new_id), u.available.size());
    });
    if (old_id != new_id) {
      s_.metrics = cached_metrics(s_, new_id);
      s_.positions.clear();
      s_.orders.clear();
      debug_line([&] {
        return fmt::format("[state] Account changed \u2014 metrics_cached={}",
                           s_.metrics.has_value());
      });
    }
    s_.current_account = std::move(u.current);
    s_.accounts = std::move(u.available);
    if (s_.current_account) {
      const std::string& id = s_.current_account->id;
      if (auto node = s_.pending_positions.extract(id)) {
        fill_symbols(node.mapped(), s_.instruments);
        debug_line([&] {
          return fmt::format("[state] Applying {} buffered positions for account {}",
                             node.mapped().size(), id);
        });
        s_.positions = std::move(node.mapped());
      }
      if (auto node = s_.pending_orders.extract(id)) {
        debug_line([&] {
          return fmt::format("[state] Applying {} buffered orders for account {}",
                             node.mapped().size(), id);
        });
        s_.orders = std::move(node.mapped());
      }
    }
    // Every accounts update ends the buffering, also when no account became current.
    s_.pending_positions.clear();
    s_.pending_orders.clear();
    s_.pending_accounts.clear();
  }

  void operator()(StateUpdate::AccountSwitched& u) {
    const std::optional<std::string> old_id = id_of(s_.current_account);
    debug_line([&] {
      return fmt::format("[state] ACCOUNT_SWITCHED: old={} new={}", optional_form(old_id),
                         u.account_id);
    });
    const Account* found = nullptr;
    for (const Account& account : s_.accounts) {
      if (account.id == u.account_id) {
        found = &account;
        break;
      }
    }
    if (found == nullptr) {
      debug_line([&] {
        return fmt::format("[state] ACCOUNT_SWITCHED: account {} not found in accounts list",
                           u.account_id);
      });
      return;
    }
    const bool same = old_id && *old_id == u.account_id;
    s_.current_account = *found;
    // Also on a switch to the current account: metrics never stored under its id are dropped.
    s_.metrics = cached_metrics(s_, u.account_id);
    if (!same) {
      s_.positions.clear();
      s_.orders.clear();
    }
    debug_line([&] {
      return fmt::format("[state] Switched to account {}, same={}, metrics_cached={}", u.account_id,
                         same, s_.metrics.has_value());
    });
  }

  void operator()(StateUpdate::AccountMetrics& u) {
    const bool matches = s_.matches_current_account(u.account_id);
    debug_line([&] {
      return fmt::format("[state] ACCOUNT_METRICS accountId={} current={} matches={}",
                         quoted_form(u.account_id), optional_form(s_.current_account_id()),
                         matches);
    });
    if (!u.account_id.empty())
      s_.metrics_by_account.insert_or_assign(u.account_id, u.metrics);
    if (matches) {
      debug_line([&] {
        return fmt::format("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
                           optional_form(u.metrics.equity),
                           optional_form(u.metrics.stockBuyingPower),
                           optional_form(u.metrics.openPl), optional_form(u.metrics.dayClosedPl));
      });
      s_.metrics = std::move(u.metrics);
    }
  }

  void operator()(StateUpdate::Orders& u) {
    if (!s_.current_account && !u.account_id.empty()) {
      s_.pending_orders.insert_or_assign(u.account_id, std::move(u.orders));
      note_buffered(s_, u.account_id);
    } else if (s_.matches_current_account(u.account_id)) {
      s_.orders = std::move(u.orders);
    }
  }

  void operator()(StateUpdate::Positions& u) {
    if (!s_.current_account && !u.account_id.empty()) {
      s_.pending_positions.insert_or_assign(u.account_id, std::move(u.positions));
      note_buffered(s_, u.account_id);
    } else if (s_.matches_current_account(u.account_id)) {
      fill_symbols(u.positions, s_.instruments);
      s_.positions = std::move(u.positions);
    }
  }

  void operator()(StateUpdate::Instruments& u) {
    for (Instrument& incoming : u.instruments) {
      debug_line([&] {
        return fmt::format("[state] INSTRUMENT sym={} additionalFields={}",
                           optional_form(incoming.symbol),
                           optional_map_form(incoming.additionalFields));
      });
      s_.instruments.put(std::move(incoming));
    }
  }

  void operator()(StateUpdate::Quote& u) {
    const Quote& q = u.quote;
    debug_line([&] {
      return fmt::format("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", q.symbol,
                         optional_form(q.bid), optional_form(q.ask), optional_form(q.last));
    });
    Quote* stored = s_.quotes.find(q.symbol);
    if (stored == nullptr) {
      s_.quotes.insert(std::move(u.quote));
      return;
    }
    if (q.bid)
      stored->bid = q.bid;
    if (q.ask)
      stored->ask = q.ask;
    if (q.last)
      stored->last = q.last;
    if (q.time)
      stored->time = q.time;
  }

  void operator()(StateUpdate::ShortLocateDestinations& u) {
    debug_line(
        [&] { return fmt::format("[state] SHORT_LOCATE_DESTINATIONS: {}", list_form(u.codes)); });
    s_.short_locate_destinations = std::move(u.codes);
  }

  void operator()(StateUpdate::Idle&) {}

 private:
  AccountState& s_;
};

}  // namespace

std::size_t update_weight(const StateUpdate& update) {
  return 1 + std::visit(ListLength{}, update.value);
}

void AccountState::apply(StateUpdate&& update) { std::visit(Applier(*this), update.value); }

void AccountState::apply(const StateUpdate& update) { apply(StateUpdate(update)); }

std::optional<std::string> AccountState::current_account_id() const {
  return id_of(current_account);
}

bool AccountState::matches_current_account(const std::string& account_id) const {
  return account_id.empty() || !current_account || current_account->id == account_id;
}

}  // namespace tidedesk
