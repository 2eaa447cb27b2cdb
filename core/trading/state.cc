/*
 * Keeps the account state current by applying each StateUpdate through a visitor with one handler
 * per update kind. While no account is current, order and position lists are buffered per account
 * under caps on accounts and on records; the next accounts update takes the current account's
 * buffered lists and clears the rest. Metrics are cached per account under a cap that spares the
 * current account, so switching back restores them. for_each_update_part can split long order,
 * position and instrument lists into parts. The first part carries the whole length and later
 * parts are marked continued, so the handlers append them instead of replacing.
 */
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

// Returns absent both when there is no account id and when nothing was stored under it.
std::optional<AccountMetrics> cached_metrics(const AccountState& state,
                                             const std::optional<std::string>& account_id) {
  if (!account_id)
    return std::nullopt;
  auto found = state.metrics_by_account.find(*account_id);
  if (found == state.metrics_by_account.end())
    return std::nullopt;
  return found->second;
}

// Keeps each id at most once, so the front of the deque is the id touched least recently; the
// search is linear.
void move_to_back(std::deque<std::string>& ids, const std::string& id) {
  if (auto at = std::find(ids.begin(), ids.end(), id); at != ids.end())
    ids.erase(at);
  ids.push_back(id);
}

// Releases both buffered lists of the account buffered least recently, because more than the
// kept number of accounts (or, with `over_records`, of records) would be buffered.
void drop_oldest_buffered(AccountState& state, bool over_records) {
  std::string oldest = std::move(state.pending_accounts.front());
  state.pending_accounts.pop_front();
  state.pending_positions.erase(oldest);
  state.pending_orders.erase(oldest);
  debug_line([&] {
    return over_records ? fmt::format(
                              "[ws] Dropped the buffered lists of account {}: only {} "
                              "buffered records are kept",
                              oldest, kPendingRecordsKept)
                        : fmt::format(
                              "[ws] Dropped the buffered lists of account {}: only the "
                              "last {} accounts are kept",
                              oldest, kPendingAccountsKept);
  });
}

// Counts the records in both buffered maps, computed afresh on each call.
std::size_t buffered_records(const AccountState& state) {
  std::size_t records = 0;
  for (const auto& [id, list] : state.pending_positions)
    records += list.size();
  for (const auto& [id, list] : state.pending_orders)
    records += list.size();
  return records;
}

// Buffers `list` under `id` in `pending` (one of the state's pending maps), replacing the list
// there, as the account buffered most recently. The oldest accounts' lists are released first
// while more than kPendingAccountsKept accounts or kPendingRecordsKept records would be held; a
// list longer than that alone is released itself.
template <class List>
void buffer_list(AccountState& state, std::unordered_map<std::string, List>& pending,
                 const std::string& id, List&& list) {
  // The old list under id is released first, so it does not count against the room needed for the
  // new one.
  pending.erase(id);
  if (list.size() > kPendingRecordsKept) {
    debug_line([&] {
      return fmt::format(
          "[ws] Dropped a list of {} records for account {}: only {} buffered "
          "records are kept",
          list.size(), id, kPendingRecordsKept);
    });
    // id leaves the account order only when it has no list left in the other map.
    if (!state.pending_positions.count(id) && !state.pending_orders.count(id))
      std::erase(state.pending_accounts, id);
    return;
  }
  move_to_back(state.pending_accounts, id);
  // Accounts beyond the account cap are released first. Then more are released while the records
  // held plus the new list exceed the record cap; since the new list alone fits, this at worst
  // empties the buffers.
  while (state.pending_accounts.size() > kPendingAccountsKept)
    drop_oldest_buffered(state, false);
  // Ends: the records held belong to the accounts listed, and the list alone fits.
  while (buffered_records(state) + list.size() > kPendingRecordsKept)
    drop_oldest_buffered(state, true);
  // The record loop can release id itself when its list in the other map was the oldest, so id is
  // listed again before its new list is stored.
  if (state.pending_accounts.empty())
    state.pending_accounts.push_back(id);
  pending.insert_or_assign(id, std::move(list));
}

// Stores the metrics of `id` as the ones written most recently, releasing the oldest of other
// accounts beyond kMetricsAccountsKept.
void store_metrics(AccountState& state, const std::string& id, const AccountMetrics& metrics) {
  // The copy is stored before any release, so the account just written is always the newest entry.
  state.metrics_by_account.insert_or_assign(id, metrics);
  move_to_back(state.metrics_accounts, id);
  const std::optional<std::string> current = state.current_account_id();
  auto& ids = state.metrics_accounts;
  // kept grows by one when the current account has stored metrics, so its metrics never count
  // toward kMetricsAccountsKept. The search for the oldest skips the current id; with no current
  // account every id qualifies, so the front entry goes.
  const std::size_t kept =
      kMetricsAccountsKept + (current && state.metrics_by_account.count(*current));
  while (ids.size() > kept) {
    auto oldest = std::find_if(ids.begin(), ids.end(),
                               [&](const std::string& other) { return other != current; });
    debug_line([&] {
      return fmt::format(
          "[state] Dropped the metrics of account {}: only the last {} other "
          "accounts' metrics are kept",
          *oldest, kMetricsAccountsKept);
    });
    state.metrics_by_account.erase(*oldest);
    ids.erase(oldest);
  }
}

// The number of records and texts in an update's list, 0 for an update without one.
struct ListLength {
  // Accounts counts its available accounts. Kinds without a list fall to the template and count 0.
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

// Hands the parts of `list`, a member of `whole`, to `take` (see for_each_update_part).
template <class Update, class List>
bool take_list_parts(Update& whole, List Update::*list, std::size_t records,
                     const std::function<bool(StateUpdate)>& take) {
  // The list is moved out and the member cleared, so copying `whole` for each part does not copy
  // the full list again. For example, 5 orders with records 2 give parts of 2, 2 and 1; the first
  // carries whole_length 5 and the others are marked continued.
  List all = std::move(whole.*list);
  (whole.*list).clear();
  for (std::size_t at = 0; at < all.size(); at += records) {
    Update part = whole;
    const auto from = all.begin() + static_cast<std::ptrdiff_t>(at);
    const auto to = all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + records));
    (part.*list).assign(std::make_move_iterator(from), std::make_move_iterator(to));
    StateUpdate update(std::move(part));
    if (at == 0) {
      update.whole_length = all.size();
    } else {
      update.continued = true;
    }
    // Stops at the first part that `take` refuses and returns false; later parts are never built.
    if (!take(std::move(update)))
      return false;
  }
  return true;
}

// Appends `part` to the list buffered under `id` in `pending`, where its first part went; when
// that list is gone (released for room), the part goes too.
template <class List>
void append_buffered(AccountState& state, std::unordered_map<std::string, List>& pending,
                     const std::string& id, List&& part) {
  auto found = pending.find(id);
  // If the first part's list was released for room, nothing remains to append to, so the part is
  // dropped as well.
  if (found == pending.end())
    return;
  List joined = std::move(found->second);
  joined.insert(joined.end(), std::make_move_iterator(part.begin()),
                std::make_move_iterator(part.end()));
  // The joined list is buffered again, so the caps apply to its new length and the account becomes
  // the most recent. A joined list longer than kPendingRecordsKept is released whole.
  buffer_list(state, pending, id, std::move(joined));
}

class Applier {
 public:
  // `continued` tells the list handlers to append a later part instead of replacing the list.
  Applier(AccountState& state, bool continued) : s_(state), continued_(continued) {}

  void operator()(StateUpdate::Accounts& u) {
    const std::optional<std::string> old_id = id_of(s_.current_account);
    const std::optional<std::string> new_id = id_of(u.current);
    debug_line([&] {
      return fmt::format("[state] ACCOUNTS: old_current={} new_current={} available={}",
                         optional_form(old_id), optional_form(new_id), u.available.size());
    });
    // Any change of current id, including to or from no account, restores the cached metrics of
    // the new account (or none) and discards the previous account's positions and orders.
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
      // extract removes the buffered list from the map so it can be moved out whole. Symbols are
      // filled from the instruments known at this moment.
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
    // Linear search of the accounts list by id.
    for (const Account& account : s_.accounts) {
      if (account.id == u.account_id) {
        found = &account;
        break;
      }
    }
    // An id that is not in the accounts list leaves the state unchanged.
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
    // matches is also true for an empty id, or when no account is current.
    const bool matches = s_.matches_current_account(u.account_id);
    debug_line([&] {
      return fmt::format("[state] ACCOUNT_METRICS accountId={} current={} matches={}",
                         quoted_form(u.account_id), optional_form(s_.current_account_id()),
                         matches);
    });
    // An empty id is never cached. The cache takes its copy before the metrics are moved into the
    // current ones, so this order matters.
    if (!u.account_id.empty())
      store_metrics(s_, u.account_id, u.metrics);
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
    // Orders need no step when taken, so the callback does nothing.
    put_list(s_.pending_orders, s_.orders, u.account_id, std::move(u.orders), [](auto&) {});
  }

  void operator()(StateUpdate::Positions& u) {
    // Positions get symbols here only when taken as the current account's; buffered positions get
    // them when an accounts update applies them.
    put_list(s_.pending_positions, s_.positions, u.account_id, std::move(u.positions),
             [&](std::vector<Position>& positions) { fill_symbols(positions, s_.instruments); });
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
    // The first quote of a symbol is stored whole. Later quotes change only the fields they carry,
    // so an absent field never clears a stored price or time.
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
    // The whole list of codes is replaced, never merged.
    s_.short_locate_destinations = std::move(u.codes);
  }

  void operator()(StateUpdate::Idle&) {}

 private:
  // Buffers `list` while no account is current, takes it as the current account's, or releases
  // it; a later part of a list is appended to where its first part went. `taking` runs only on a
  // list taken as the current account's.
  template <class List, class Taking>
  void put_list(std::unordered_map<std::string, List>& pending, List& current,
                const std::string& account_id, List&& list, Taking taking) {
    // A list with an empty account id is never buffered. With no current account it falls to the
    // next branch, where an empty id matches, and becomes the current list. A list for an account
    // other than the current one is dropped.
    if (!s_.current_account && !account_id.empty()) {
      if (continued_) {
        append_buffered(s_, pending, account_id, std::move(list));
      } else {
        buffer_list(s_, pending, account_id, std::move(list));
      }
    } else if (s_.matches_current_account(account_id)) {
      // taking runs on the incoming list or part only, before it joins the current list.
      taking(list);
      if (continued_) {
        current.insert(current.end(), std::make_move_iterator(list.begin()),
                       std::make_move_iterator(list.end()));
      } else {
        current = std::move(list);
      }
    }
  }

  AccountState& s_;
  const bool continued_;
};

}  // namespace

std::size_t update_weight(const StateUpdate& update) {
  // The weight is 1 plus the list length: an Orders update with 3 orders weighs 4, and a Quote
  // weighs 1.
  return 1 + std::visit(ListLength{}, update.value);
}

bool for_each_update_part(StateUpdate update, std::size_t records,
                          const std::function<bool(StateUpdate)>& take) {
  // A records value of 0 is raised to 1, since a step of 0 would never advance through the list.
  records = std::max<std::size_t>(records, 1);
  // Only order, position and instrument lists longer than records are split. Every other update,
  // and any list that fits, goes to take whole, and take's result is returned.
  if (auto* u = update.get_if<StateUpdate::Orders>(); u && u->orders.size() > records)
    return take_list_parts(*u, &StateUpdate::Orders::orders, records, take);
  if (auto* u = update.get_if<StateUpdate::Positions>(); u && u->positions.size() > records)
    return take_list_parts(*u, &StateUpdate::Positions::positions, records, take);
  if (auto* u = update.get_if<StateUpdate::Instruments>(); u && u->instruments.size() > records)
    return take_list_parts(*u, &StateUpdate::Instruments::instruments, records, take);
  return take(std::move(update));
}

void AccountState::apply(StateUpdate&& update) {
  // The update's continued flag decides whether the list handlers append or replace.
  std::visit(Applier(*this, update.continued), update.value);
}

// Applies a copy, leaving the caller's update untouched.
void AccountState::apply(const StateUpdate& update) { apply(StateUpdate(update)); }

std::optional<std::string> AccountState::current_account_id() const {
  return id_of(current_account);
}

bool AccountState::matches_current_account(const std::string& account_id) const {
  // True for an empty id and whenever no account is current, so such lists and metrics are treated
  // as the current account's.
  return account_id.empty() || !current_account || current_account->id == account_id;
}

}  // namespace tidedesk
