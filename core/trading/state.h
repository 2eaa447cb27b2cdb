#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/trading/instrument_list.h"
#include "core/trading/quote_map.h"
#include "core/trading/records.h"

namespace tidedesk {

// One change to an AccountState, the one kind of value on every update channel. The variants are
// in their binding order (index() is printed by the order-history probe). An empty account_id
// stands for whatever account is current.
struct StateUpdate {
  struct Accounts {
    std::optional<::tidedesk::Account> current;
    std::vector<::tidedesk::Account> available;
    bool operator==(const Accounts&) const = default;
  };
  struct AccountSwitched {
    std::string account_id;
    bool operator==(const AccountSwitched&) const = default;
  };
  struct AccountMetrics {
    ::tidedesk::AccountMetrics metrics;
    std::string account_id;
    bool operator==(const AccountMetrics&) const = default;
  };
  struct Orders {
    std::string account_id;
    std::vector<::tidedesk::Order> orders;
    bool operator==(const Orders&) const = default;
  };
  struct Positions {
    std::string account_id;
    std::vector<::tidedesk::Position> positions;
    bool operator==(const Positions&) const = default;
  };
  struct Instruments {
    std::vector<::tidedesk::Instrument> instruments;
    bool operator==(const Instruments&) const = default;
  };
  struct Quote {
    ::tidedesk::Quote quote;
    bool operator==(const Quote&) const = default;
  };
  struct ShortLocateDestinations {
    std::vector<std::string> codes;
    bool operator==(const ShortLocateDestinations&) const = default;
  };
  // The push reader's idle tick; changes nothing.
  struct Idle {
    bool operator==(const Idle&) const = default;
  };

  using Variant = std::variant<Accounts, AccountSwitched, AccountMetrics, Orders, Positions,
                               Instruments, Quote, ShortLocateDestinations, Idle>;

  // From any one of the variants above.
  template <class V>
  requires(!std::is_same_v<std::decay_t<V>, StateUpdate> && std::is_constructible_v<Variant, V>)
      StateUpdate(V&& v)
      : value(std::forward<V>(v)) {}

  // The variant's number in the order above (Accounts is 0, Idle is 8).
  std::size_t index() const { return value.index(); }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  V* get_if() {
    return std::get_if<V>(&value);
  }

  bool operator==(const StateUpdate&) const = default;

  Variant value;
  // A list too long for one update on the update channel goes as several updates of its variant
  // and account, in list order (see for_each_update_part): the first part holds `whole_length`,
  // the length of the whole list, and every later one is `continued`, which apply() appends to
  // what the parts before it left. A whole update has neither.
  std::optional<std::size_t> whole_length;
  bool continued = false;
};

// What an update weighs on a bounded update channel: 1 plus the records and texts of its lists.
std::size_t update_weight(const StateUpdate& update);

// Hands `update` to `take`, or, when it is an Orders, Positions or Instruments update whose list
// holds more than `records` (at least 1), its parts of at most `records` in list order, until
// `take` returns false. False when `take` did.
bool for_each_update_part(StateUpdate update, std::size_t records,
                          const std::function<bool(StateUpdate)>& take);

// The broker-neutral picture of one connected account. It changes only through apply(); it has
// no lock and belongs to one thread at a time (the connecting thread, then the main thread).
//
// Orders and positions that arrive for an account while no account is current wait in the
// pending maps (DXtrade pushes an account's lists before the ACCOUNTS message that says which
// account is current, and does not push them again); the next Accounts update takes over the lists
// of the account that becomes current and releases the rest. Only the lists of the
// kPendingAccountsKept accounts written most recently are kept, and of those only as many as hold
// kPendingRecordsKept records in all (the oldest accounts' lists go first), so a server that sends
// lists for ever new accounts cannot fill the memory.
inline constexpr std::size_t kPendingAccountsKept = 16;
inline constexpr std::size_t kPendingRecordsKept = 100'000;

// The metrics kept for accounts other than the current one (the ones written most recently); the
// current account's metrics are always kept.
inline constexpr std::size_t kMetricsAccountsKept = 16;

struct AccountState {
  std::optional<AccountMetrics> metrics;
  std::vector<Account> accounts;
  std::vector<Position> positions;
  std::vector<Order> orders;
  InstrumentList instruments;
  std::string connection_status = "Disconnected";
  std::vector<std::string> short_locate_destinations;
  std::optional<Account> current_account;
  QuoteMap quotes;
  std::unordered_map<std::string, AccountMetrics> metrics_by_account;
  // The ids in metrics_by_account, the least recently written first.
  std::deque<std::string> metrics_accounts;
  std::unordered_map<std::string, std::vector<Position>> pending_positions;
  std::unordered_map<std::string, std::vector<Order>> pending_orders;
  // The ids that hold an entry in either pending map, the least recently written first.
  std::deque<std::string> pending_accounts;

  // Applies one update, moving its lists and records into the state (a copy of an update that is
  // not handed over). Never fails. Writes the "[state]" diagnostic lines when the debug switch is
  // on.
  void apply(StateUpdate&& update);
  void apply(const StateUpdate& update);

  // A copy of the current account's id; absent when there is none.
  std::optional<std::string> current_account_id() const;

  // True when `account_id` is empty, no account is current, or it is the current account's id.
  bool matches_current_account(const std::string& account_id) const;

  bool operator==(const AccountState&) const = default;
};

}  // namespace tidedesk
