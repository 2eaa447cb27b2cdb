/*
 * Unit tests for AccountState and StateUpdate, driven only through apply(), for_each_update_part()
 * and the two account-id queries. Small builders make records that carry just the fields a case
 * checks. Each test then feeds a sequence of updates and inspects the public fields, including the
 * pending maps and the recency deques that bound them. The order of apply() calls matters
 * throughout: buffering, eviction and metrics caching all depend on which account is current and
 * which ids were written last. The "[state]" diagnostic lines are checked by rerunning this binary
 * as a child process with the debug environment variable set or unset.
 */
#include "core/trading/state.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/base/debug.h"
#include "testing/child_entry.h"
#include "testing/process.h"

namespace tidedesk {
namespace {

// Builds an account that carries only its id; every other field keeps its default, so two accounts
// built from one id compare equal.
Account account(const std::string& id) {
  Account a;
  a.id = id;
  return a;
}

Order order(const std::string& id) {
  Order o;
  o.orderId = id;
  return o;
}

// Without an instrument id the position gets no positionKey at all, so apply() has nothing to look
// its symbol up by. With one, the key also carries a code built from the uid, e.g. "code-p1".
Position position(const std::string& uid, std::optional<std::string> instrument_id = {}) {
  Position p;
  p.uid = uid;
  if (instrument_id)
    p.positionKey = PositionKey{instrument_id, "code-" + uid};
  return p;
}

// Either field may be absent, which covers instruments with no id or no symbol.
Instrument instrument(std::optional<std::string> id, std::optional<std::string> symbol) {
  Instrument i;
  i.id = std::move(id);
  i.symbol = std::move(symbol);
  return i;
}

AccountMetrics metrics_with_equity(double equity) {
  AccountMetrics m;
  m.equity = equity;
  return m;
}

// Returns through StateUpdate's converting constructor. An absent `current` leaves
// Accounts::current empty, which apply() treats as no account being current.
StateUpdate accounts(std::optional<std::string> current, std::vector<std::string> available) {
  StateUpdate::Accounts u;
  if (current)
    u.current = account(*current);
  for (const auto& id : available)
    u.available.push_back(account(id));
  return u;
}

// Collects the ids in list order, so a comparison checks both which orders were kept and their
// order.
std::vector<std::optional<std::string>> order_ids(const std::vector<Order>& orders) {
  std::vector<std::optional<std::string>> ids;
  for (const Order& o : orders)
    ids.push_back(o.orderId);
  return ids;
}

TEST(AccountStateTest, StartsEmptyAndDisconnected) {
  AccountState state;
  EXPECT_EQ(state.connection_status, "Disconnected");
  EXPECT_FALSE(state.metrics.has_value());
  EXPECT_FALSE(state.current_account_id().has_value());
  EXPECT_TRUE(state.accounts.empty() && state.orders.empty() && state.quotes.empty());
}

// Pins the variant indices: index() is printed by a probe, so reordering StateUpdate::Variant
// would change that output.
TEST(AccountStateTest, UpdateVariantsKeepTheirOrder) {
  EXPECT_EQ(StateUpdate(StateUpdate::Accounts{}).index(), 0u);
  EXPECT_EQ(StateUpdate(StateUpdate::AccountSwitched{}).index(), 1u);
  EXPECT_EQ(StateUpdate(StateUpdate::AccountMetrics{}).index(), 2u);
  EXPECT_EQ(StateUpdate(StateUpdate::Orders{}).index(), 3u);
  EXPECT_EQ(StateUpdate(StateUpdate::Positions{}).index(), 4u);
  EXPECT_EQ(StateUpdate(StateUpdate::Instruments{}).index(), 5u);
  EXPECT_EQ(StateUpdate(StateUpdate::Quote{}).index(), 6u);
  EXPECT_EQ(StateUpdate(StateUpdate::ShortLocateDestinations{}).index(), 7u);
  EXPECT_EQ(StateUpdate(StateUpdate::Idle{}).index(), 8u);
}

// With no current account every id matches. Once "A" is current only "A" and the empty id match,
// and the comparison is case-sensitive.
TEST(AccountStateTest, MatchesCurrentAccount) {
  AccountState state;
  EXPECT_TRUE(state.matches_current_account("A"));
  EXPECT_TRUE(state.matches_current_account(""));
  state.current_account = account("A");
  EXPECT_TRUE(state.matches_current_account("A"));
  EXPECT_TRUE(state.matches_current_account(""));
  EXPECT_FALSE(state.matches_current_account("B"));
  EXPECT_FALSE(state.matches_current_account("a"));
}

// No account is current, so lists for A and B go to the pending maps instead of orders and
// positions. A second Orders for A replaces its pending list rather than extending it.
TEST(AccountStateTest, BuffersUntilAnAccountIsChosen) {
  AccountState state;
  state.apply(StateUpdate::Instruments{{instrument("7", "AAPL")}});
  state.apply(StateUpdate::Orders{"A", {order("1"), order("2")}});
  state.apply(StateUpdate::Orders{"A", {order("3")}});  // Replaces the earlier list for A.
  state.apply(StateUpdate::Orders{"B", {order("9")}});
  state.apply(StateUpdate::Positions{"A", {position("p1", "7")}});
  EXPECT_TRUE(state.orders.empty());
  EXPECT_TRUE(state.positions.empty());
  ASSERT_EQ(state.pending_orders.size(), 2u);
  // Buffered positions are stored unchanged: symbols are filled when they are taken over.
  EXPECT_FALSE(state.pending_positions.at("A")[0].symbol.has_value());

  // Making A current moves A's pending lists into the live lists and fills the position's symbol
  // from instrument 7. B's list is released, so both pending maps end empty.
  state.apply(accounts("A", {"A", "B"}));
  EXPECT_EQ(order_ids(state.orders), (std::vector<std::optional<std::string>>{"3"}));
  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].symbol, "AAPL");
  EXPECT_TRUE(state.pending_orders.empty());
  EXPECT_TRUE(state.pending_positions.empty());
  EXPECT_EQ(state.current_account_id(), "A");
  EXPECT_EQ(state.accounts.size(), 2u);
}

TEST(AccountStateTest, AccountsWithoutCurrentReleasesBuffersAndKeepsBuffering) {
  AccountState state;
  state.apply(StateUpdate::Orders{"A", {order("1")}});
  state.apply(StateUpdate::Positions{"B", {position("p")}});
  // An Accounts update without a current account still releases every pending list. Later lists
  // keep buffering, because no account became current.
  state.apply(accounts(std::nullopt, {"A"}));
  EXPECT_TRUE(state.pending_orders.empty());
  EXPECT_TRUE(state.pending_positions.empty());
  EXPECT_FALSE(state.current_account.has_value());
  EXPECT_TRUE(state.orders.empty());

  state.apply(StateUpdate::Orders{"A", {order("2")}});
  EXPECT_EQ(state.pending_orders.count("A"), 1u);
  EXPECT_TRUE(state.orders.empty());
  // An empty account id stands for the current account, even while none is chosen.
  state.apply(StateUpdate::Orders{"", {order("3")}});
  EXPECT_EQ(order_ids(state.orders), (std::vector<std::optional<std::string>>{"3"}));
}

TEST(AccountStateTest, BuffersOnlyTheLastAccountsWritten) {
  AccountState state;
  state.apply(StateUpdate::Orders{"A", {order("a")}});
  state.apply(StateUpdate::Positions{"B", {position("b")}});
  // A, B and the fourteen Cs (i runs from 0 to 13) make exactly kPendingAccountsKept accounts,
  // filling the pending window.
  for (std::size_t i = 0; i + 2 < kPendingAccountsKept; ++i)
    state.apply(StateUpdate::Positions{"C" + std::to_string(i), {position("c")}});
  // Writing A again makes it the most recent, so B is the oldest when one more account comes.
  state.apply(StateUpdate::Positions{"A", {position("a")}});
  state.apply(StateUpdate::Orders{"D", {order("d")}});
  EXPECT_EQ(state.pending_positions.count("B"), 0u);
  // After D arrives B is evicted. A (orders and positions), C0..C13 and D (orders) give 17 map
  // entries across both maps, but only 16 distinct ids in pending_accounts.
  EXPECT_EQ(state.pending_positions.size() + state.pending_orders.size(), kPendingAccountsKept + 1);
  EXPECT_EQ(state.pending_accounts.size(), kPendingAccountsKept);

  // A flood of new accounts keeps only the last ones, with both lists of a dropped account gone.
  for (int i = 0; i < 1000; ++i)
    state.apply(StateUpdate::Positions{"N" + std::to_string(i), {position("n")}});
  EXPECT_EQ(state.pending_positions.size(), kPendingAccountsKept);
  EXPECT_TRUE(state.pending_orders.empty());
  EXPECT_EQ(state.pending_positions.count("N999"), 1u);
  // Of N0..N999 only N984..N999 remain. The orders of A and D went with their accounts, leaving
  // pending_orders empty.
  EXPECT_EQ(state.pending_positions.count("N983"), 0u);

  // Taking N999 over empties both pending maps and the recency deque.
  state.apply(accounts("N999", {"N999"}));
  EXPECT_EQ(state.positions.size(), 1u);
  EXPECT_TRUE(state.pending_positions.empty());
  EXPECT_TRUE(state.pending_accounts.empty());
}

TEST(AccountStateTest, BuffersAtMostTheKeptRecordsInAll) {
  // kThird is 33,334 records. Three such lists (100,002) pass kPendingRecordsKept, while two lists
  // plus a one-record list (66,669) do not.
  constexpr std::size_t kThird = kPendingRecordsKept / 3 + 1;
  AccountState state;
  state.apply(StateUpdate::Orders{"A", std::vector<Order>(kThird)});
  state.apply(StateUpdate::Positions{"B", std::vector<Position>(kThird)});
  // Writing A again moves it behind B in pending_accounts, so B becomes the oldest.
  state.apply(StateUpdate::Positions{"A", std::vector<Position>(1)});
  // A third long list would pass the bound: the lists of the oldest account (B, as A was written
  // again) make room for it.
  state.apply(StateUpdate::Orders{"C", std::vector<Order>(kThird)});
  // Before C, 66,669 records are pending, and C's 33,334 would make 100,003. Dropping B's 33,334
  // brings the total back to 66,669 and leaves A and C in write order.
  EXPECT_EQ(state.pending_positions.count("B"), 0u);
  EXPECT_EQ(state.pending_orders.count("A"), 1u);
  EXPECT_EQ(state.pending_orders.count("C"), 1u);
  EXPECT_EQ(state.pending_accounts, (std::deque<std::string>{"A", "C"}));

  // One list of the whole bound leaves room for nothing else; a longer one is not kept at all.
  state.apply(StateUpdate::Orders{"D", std::vector<Order>(kPendingRecordsKept)});
  // D's list of exactly 100,000 records fits only on its own, so the lists of A and C are all
  // evicted.
  EXPECT_EQ(state.pending_orders.size(), 1u);
  EXPECT_TRUE(state.pending_positions.empty());
  // A positions list of 100,001 records is not stored at all. D's pending orders survive it, and D
  // stays the only id in pending_accounts.
  state.apply(StateUpdate::Positions{"D", std::vector<Position>(kPendingRecordsKept + 1)});
  EXPECT_EQ(state.pending_orders.size(), 1u);
  EXPECT_TRUE(state.pending_positions.empty());
  EXPECT_EQ(state.pending_accounts, (std::deque<std::string>{"D"}));
  state.apply(accounts("D", {"D"}));
  EXPECT_EQ(state.orders.size(), kPendingRecordsKept);
}

TEST(AccountStateTest, KeepsTheCurrentAndTheLastOtherAccountsMetrics) {
  AccountState state;
  state.apply(accounts("CUR", {"CUR"}));
  state.apply(StateUpdate::AccountMetrics{metrics_with_equity(1), "CUR"});
  for (int i = 0; i < 1000; ++i)
    state.apply(StateUpdate::AccountMetrics{metrics_with_equity(i), "N" + std::to_string(i)});
  // The 1000 other accounts leave N984..N999 cached, plus the current account's entry: 17 in all.
  // CUR was written first yet is never evicted.
  EXPECT_EQ(state.metrics_by_account.size(), kMetricsAccountsKept + 1);
  EXPECT_EQ(state.metrics_accounts.size(), kMetricsAccountsKept + 1);
  EXPECT_EQ(state.metrics_by_account.at("CUR"), metrics_with_equity(1));
  EXPECT_EQ(state.metrics_by_account.count("N999"), 1u);
  EXPECT_EQ(state.metrics_by_account.count("N983"), 0u);
  // Metrics cached for other accounts do not replace the live metrics of the current account.
  EXPECT_EQ(state.metrics, metrics_with_equity(1));
  // A switch finds the kept metrics of the account it switches to.
  state.apply(accounts("N990", {"N990"}));
  // The switch to N990 copies its cached metrics, with equity 990, into metrics.
  EXPECT_EQ(state.metrics, metrics_with_equity(990));
}

// Checks that an Orders and a Positions update sent in parts leave the same state as the whole
// updates. It does so both for the current account and while the lists are still buffered.
TEST(AccountStateTest, ListsInPartsApplyAsTheWholeList) {
  std::vector<Order> orders;
  for (int i = 0; i < 7; ++i)
    orders.push_back(order(std::to_string(i)));
  std::vector<Position> positions(5, position("p"));
  struct Case {
    const char* name;
    std::optional<std::string> current;  // absent: the lists are buffered
  };
  for (const Case& c : {Case{"current account", "A"}, Case{"buffered", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    AccountState whole;
    AccountState in_parts;
    if (c.current) {
      whole.apply(accounts(c.current, {"A"}));
      in_parts.apply(accounts(c.current, {"A"}));
    }
    // Earlier lists are replaced by the first part and extended by the later ones.
    for (AccountState* state : {&whole, &in_parts}) {
      state->apply(StateUpdate::Orders{"A", {order("old")}});
      state->apply(StateUpdate::Positions{"A", {position("old")}});
    }
    whole.apply(StateUpdate::Orders{"A", orders});
    whole.apply(StateUpdate::Positions{"A", positions});
    std::vector<StateUpdate> parts;
    auto keep = [&](StateUpdate part) {
      parts.push_back(std::move(part));
      return true;
    };
    // Seven orders in parts of at most 3 records give parts of 3, 3 and 1. Five positions give
    // parts of 3 and 2, for five parts in all.
    EXPECT_TRUE(for_each_update_part(StateUpdate::Orders{"A", orders}, 3, keep));
    EXPECT_TRUE(for_each_update_part(StateUpdate::Positions{"A", positions}, 3, keep));
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0].whole_length, 7u);
    EXPECT_EQ(parts[2].get_if<StateUpdate::Orders>()->orders.size(), 1u);
    EXPECT_TRUE(parts[2].continued);
    EXPECT_EQ(parts[3].whole_length, 5u);
    EXPECT_FALSE(parts[3].continued);
    for (StateUpdate& part : parts)
      in_parts.apply(std::move(part));
    // The first part of each list drops the "old" entry and later parts append, so the live and
    // pending lists match those built from the whole updates.
    EXPECT_EQ(in_parts.orders, whole.orders);
    EXPECT_EQ(in_parts.positions, whole.positions);
    EXPECT_EQ(in_parts.pending_orders, whole.pending_orders);
    EXPECT_EQ(in_parts.pending_positions, whole.pending_positions);
  }
  // A short list goes whole; a failed hand-over ends the parts.
  int taken = 0;
  auto refuse = [&](StateUpdate) {
    ++taken;
    return false;
  };
  // The refusing take stops the split after the first part of three, so the call returns false
  // after one hand-over.
  EXPECT_FALSE(for_each_update_part(StateUpdate::Orders{"A", orders}, 3, refuse));
  EXPECT_EQ(taken, 1);
  std::vector<StateUpdate> whole_updates;
  // With records equal to the list length nothing is split. The update arrives unchanged, with no
  // whole_length and continued false, and so equals the original.
  EXPECT_TRUE(for_each_update_part(StateUpdate::Orders{"A", orders}, 7, [&](StateUpdate u) {
    whole_updates.push_back(std::move(u));
    return true;
  }));
  ASSERT_EQ(whole_updates.size(), 1u);
  EXPECT_EQ(whole_updates[0], StateUpdate(StateUpdate::Orders{"A", orders}));
}

TEST(AccountStateTest, AccountChangeClearsListsAndTakesCachedMetrics) {
  AccountState state;
  state.apply(accounts("A", {"A", "B"}));
  state.apply(StateUpdate::AccountMetrics{metrics_with_equity(1), "A"});
  state.apply(StateUpdate::AccountMetrics{metrics_with_equity(2), "B"});  // Cached only.
  state.apply(StateUpdate::Orders{"A", {order("1")}});
  state.apply(StateUpdate::Positions{"A", {position("p")}});
  EXPECT_EQ(state.metrics, metrics_with_equity(1));
  EXPECT_EQ(state.metrics_by_account.size(), 2u);

  // Same current id: nothing is cleared.
  state.apply(accounts("A", {"A", "B", "C"}));
  EXPECT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.metrics, metrics_with_equity(1));
  EXPECT_EQ(state.accounts.size(), 3u);

  // Switching from A to B clears the live orders and positions and copies B's cached metrics
  // (equity 2).
  state.apply(accounts("B", {"A", "B"}));
  EXPECT_TRUE(state.orders.empty());
  EXPECT_TRUE(state.positions.empty());
  EXPECT_EQ(state.metrics, metrics_with_equity(2));

  // C has no cached metrics, so metrics becomes empty; the same holds once no account is current.
  state.apply(accounts("C", {"C"}));
  EXPECT_FALSE(state.metrics.has_value());
  state.apply(accounts(std::nullopt, {}));
  EXPECT_FALSE(state.current_account.has_value());
  EXPECT_FALSE(state.metrics.has_value());
}

// With A current, lists for any other account are neither applied nor buffered.
TEST(AccountStateTest, UpdatesForOtherAccountsAreDropped) {
  AccountState state;
  state.apply(accounts("A", {"A"}));
  state.apply(StateUpdate::Orders{"A", {order("1")}});
  state.apply(StateUpdate::Orders{"B", {order("2")}});
  state.apply(StateUpdate::Positions{"B", {position("p")}});
  EXPECT_EQ(order_ids(state.orders), (std::vector<std::optional<std::string>>{"1"}));
  EXPECT_TRUE(state.positions.empty());
  EXPECT_TRUE(state.pending_orders.empty());
}

TEST(AccountStateTest, SwitchRules) {
  AccountState state;
  state.apply(accounts("A", {"A", "B"}));
  state.apply(StateUpdate::Orders{"A", {order("1")}});
  state.apply(StateUpdate::AccountMetrics{metrics_with_equity(5), ""});  // Not cached.
  ASSERT_TRUE(state.metrics.has_value());

  // Unknown id: nothing changes.
  AccountState before = state;
  // Z is not in the accounts list, so the switch leaves the whole state equal to its copy.
  state.apply(StateUpdate::AccountSwitched{"Z"});
  EXPECT_EQ(state, before);

  // Switch to the current account keeps lists but drops metrics never stored under its id.
  state.apply(StateUpdate::AccountSwitched{"A"});
  // A switch to the current id keeps its lists but reloads metrics from metrics_by_account. The
  // empty-id update of equity 5 was never stored there.
  EXPECT_EQ(state.orders.size(), 1u);
  EXPECT_FALSE(state.metrics.has_value());

  state.apply(StateUpdate::AccountMetrics{metrics_with_equity(7), "B"});
  // The switch to B clears A's orders and takes B's cached equity 7.
  state.apply(StateUpdate::AccountSwitched{"B"});
  EXPECT_EQ(state.current_account_id(), "B");
  EXPECT_TRUE(state.orders.empty());
  EXPECT_EQ(state.metrics, metrics_with_equity(7));
}

TEST(AccountStateTest, SwitchCopiesTheListedAccount) {
  AccountState state;
  StateUpdate::Accounts u;
  u.current = account("A");
  Account listed = account("A");
  listed.currency = "USD";
  u.available = {listed};
  state.apply(std::move(u));
  EXPECT_FALSE(state.current_account->currency.has_value());
  // AccountSwitched takes the current account from the available list, so the listed entry's
  // currency replaces the bare account set by Accounts.current.
  state.apply(StateUpdate::AccountSwitched{"A"});
  EXPECT_EQ(state.current_account->currency, "USD");
}

// Metrics with an empty id always match and become current, but are stored under no id.
TEST(AccountStateTest, MetricsWithEmptyIdAreNotCached) {
  AccountState state;
  state.apply(StateUpdate::AccountMetrics{metrics_with_equity(3), ""});
  EXPECT_EQ(state.metrics, metrics_with_equity(3));
  EXPECT_TRUE(state.metrics_by_account.empty());
  // No current account: metrics for any id match and become current.
  state.apply(StateUpdate::AccountMetrics{metrics_with_equity(4), "X"});
  EXPECT_EQ(state.metrics, metrics_with_equity(4));
  EXPECT_EQ(state.metrics_by_account.at("X"), metrics_with_equity(4));
}

TEST(AccountStateTest, QuotesMergeFieldByField) {
  AccountState state;
  state.apply(StateUpdate::Quote{Quote{"EURUSD", 1.1, 1.2, std::nullopt, 100}});
  state.apply(StateUpdate::Quote{Quote{"EURUSD", std::nullopt, std::nullopt, 1.15, std::nullopt}});
  // Each absent quote field keeps the earlier value for that symbol, and each present field
  // overwrites it.
  EXPECT_EQ(state.quotes.at("EURUSD"), (Quote{"EURUSD", 1.1, 1.2, 1.15, 100}));
  state.apply(StateUpdate::Quote{Quote{"EURUSD", 1.3, std::nullopt, std::nullopt, 200}});
  EXPECT_EQ(state.quotes.at("EURUSD"), (Quote{"EURUSD", 1.3, 1.2, 1.15, 200}));
  state.apply(StateUpdate::Quote{Quote{"GBPUSD", std::nullopt, 2.0, std::nullopt, std::nullopt}});
  // A second symbol gets its own entry in the quote map.
  EXPECT_EQ(state.quotes.size(), 2u);
}

TEST(AccountStateTest, SymbolFillingUsesKnownInstruments) {
  AccountState state;
  state.apply(StateUpdate::Instruments{{instrument(std::nullopt, "NOID"), instrument("7", "AAPL"),
                                        instrument("7", "DUP"), instrument("8", std::nullopt)}});
  Position named = position("named", "7");
  named.symbol = "KEEP";
  state.apply(StateUpdate::Positions{
      "", {position("a", "7"), position("b", "99"), position("c"), named, position("d", "8")}});
  ASSERT_EQ(state.positions.size(), 5u);
  // Symbols are filled by instrument id. For id 7, which appears twice, the first instrument,
  // AAPL, is used.
  EXPECT_EQ(state.positions[0].symbol, "AAPL");
  // Unknown id 99, id 8 with no symbol, a position without a key and a position already named all
  // keep their symbol as it was.
  EXPECT_FALSE(state.positions[1].symbol.has_value());
  EXPECT_FALSE(state.positions[2].symbol.has_value());
  EXPECT_EQ(state.positions[3].symbol, "KEEP");
  EXPECT_FALSE(state.positions[4].symbol.has_value());

  // Instruments that arrive later fill nothing retroactively.
  state.apply(StateUpdate::Instruments{{instrument("99", "MSFT")}});
  EXPECT_FALSE(state.positions[1].symbol.has_value());
}

TEST(AccountStateTest, InstrumentsReplaceBySymbol) {
  AccountState state;
  state.apply(StateUpdate::Instruments{
      {instrument("1", "A"), instrument("2", std::nullopt), instrument("3", "B")}});
  state.apply(StateUpdate::Instruments{
      {instrument("4", std::nullopt), instrument("5", "A"), instrument("6", "C")}});
  std::vector<std::optional<std::string>> ids;
  for (const Instrument& i : state.instruments)
    ids.push_back(i.id);
  // An instrument whose symbol equals an earlier one's, an absent symbol included, takes that
  // one's place in the list; a new symbol is appended. So 5 replaces 1, 4 replaces 2, 3 stays and
  // 6 is added.
  EXPECT_EQ(ids, (std::vector<std::optional<std::string>>{"5", "4", "3", "6"}));
}

TEST(AccountStateTest, ShortLocateDestinationsAndIdle) {
  AccountState state;
  state.apply(StateUpdate::ShortLocateDestinations{{"X", "Y"}});
  state.apply(StateUpdate::ShortLocateDestinations{{"Z"}});
  // Each ShortLocateDestinations update replaces the whole list, and Idle leaves the state equal
  // to its copy.
  EXPECT_EQ(state.short_locate_destinations, (std::vector<std::string>{"Z"}));
  AccountState before = state;
  state.apply(StateUpdate::Idle{});
  EXPECT_EQ(state, before);
}

// The debug switch is fixed per process, so the lines are checked in a child run of this test
// binary with TIDEDESK_DEBUG set (or unset).
void ApplyDebugScript() {
  // Each step here yields fixed diagnostic lines, checked below. The quoted, escaped and
  // non-finite values test how strings, maps and doubles are printed.
  AccountState state;
  state.apply(StateUpdate::Orders{"A", {order("1"), order("2")}});
  state.apply(StateUpdate::Positions{"A", {position("p")}});
  state.apply(StateUpdate::Orders{"B", {order("3")}});
  state.apply(accounts("A", {"A", "B"}));
  state.apply(StateUpdate::AccountMetrics{metrics_with_equity(1), "B"});
  AccountMetrics m;
  m.equity = 100;
  m.stockBuyingPower = 2.5;
  m.dayClosedPl = -1;
  state.apply(StateUpdate::AccountMetrics{m, "A"});
  // Q is not in the accounts list, so this switch only logs that it was not found.
  state.apply(StateUpdate::AccountSwitched{"Q"});
  state.apply(StateUpdate::AccountSwitched{"B"});
  state.apply(StateUpdate::AccountSwitched{"B"});
  state.apply(accounts(std::nullopt, {}));
  Instrument with_fields = instrument("1", "A\"B");
  with_fields.additionalFields = std::unordered_map<std::string, std::string>{{"k", "v\n"}};
  state.apply(StateUpdate::Instruments{{with_fields, instrument("2", std::nullopt)}});
  state.apply(StateUpdate::Quote{Quote{"EURUSD", 1.0, std::nan(""), std::nullopt, 5}});
  state.apply(StateUpdate::Quote{
      Quote{"X", -std::numeric_limits<double>::infinity(), 0.25, 1e20, std::nullopt}});
  state.apply(StateUpdate::ShortLocateDestinations{{"LOC1", "a\\b"}});
  state.apply(StateUpdate::ShortLocateDestinations{{}});
  state.apply(StateUpdate::AccountMetrics{AccountMetrics{}, ""});
  state.apply(StateUpdate::Idle{});
  for (std::size_t i = 0; i <= kPendingAccountsKept; ++i)
    state.apply(StateUpdate::Orders{"N" + std::to_string(i), {}});
}

// The variable is initialised during static initialisation, so the entry is registered before any
// test asks to run it as a child.
[[maybe_unused]] const bool kDebugScriptRegistered =
    testing::register_child_entry("state-debug-script", [] {
      ApplyDebugScript();
      return 0;
    });

testing::ProcessResult RunDebugChild(std::optional<std::string> debug) {
  testing::ProcessOptions options;
  // An absent value leaves TIDEDESK_DEBUG unset. An empty string sets it, and the next test
  // expects that to turn the switch on.
  options.env["TIDEDESK_DEBUG"] = debug;
  return testing::run_process(testing::child_entry_command("state-debug-script"), options);
}

TEST(AccountStateTest, WritesStateLinesWhenDebugIsOn) {
  testing::ProcessResult child = RunDebugChild("");
  ASSERT_EQ(child.exit_code, 0) << child.out;
  // The last line comes from the loop over N0..N16. The pending maps are empty by then, so
  // seventeen accounts written with empty order lists exceed kPendingAccountsKept and N0, the
  // oldest, is dropped.
  EXPECT_EQ(child.err,
            "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=2\n"
            "[state] Account changed \u2014 metrics_cached=false\n"
            "[state] Applying 1 buffered positions for account A\n"
            "[state] Applying 2 buffered orders for account A\n"
            "[state] ACCOUNT_METRICS accountId=\"B\" current=Some(\"A\") matches=false\n"
            "[state] ACCOUNT_METRICS accountId=\"A\" current=Some(\"A\") matches=true\n"
            "[state] Metrics values: equity=Some(100.0) bp=Some(2.5) openPl=None "
            "dayRpl=Some(-1.0)\n"
            "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=Q\n"
            "[state] ACCOUNT_SWITCHED: account Q not found in accounts list\n"
            "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=B\n"
            "[state] Switched to account B, same=false, metrics_cached=true\n"
            "[state] ACCOUNT_SWITCHED: old=Some(\"B\") new=B\n"
            "[state] Switched to account B, same=true, metrics_cached=true\n"
            "[state] ACCOUNTS: old_current=Some(\"B\") new_current=None available=0\n"
            "[state] Account changed \u2014 metrics_cached=false\n"
            "[state] INSTRUMENT sym=Some(\"A\\\"B\") additionalFields=Some({\"k\": \"v\\n\"})\n"
            "[state] INSTRUMENT sym=None additionalFields=None\n"
            "[state] PRICE_UPDATE symbol=EURUSD bid=Some(1.0) ask=Some(NaN) last=None\n"
            "[state] PRICE_UPDATE symbol=X bid=Some(-inf) ask=Some(0.25) last=Some(1e+20)\n"
            "[state] SHORT_LOCATE_DESTINATIONS: [\"LOC1\", \"a\\\\b\"]\n"
            "[state] SHORT_LOCATE_DESTINATIONS: []\n"
            "[state] ACCOUNT_METRICS accountId=\"\" current=None matches=true\n"
            "[state] Metrics values: equity=None bp=None openPl=None dayRpl=None\n"
            "[ws] Dropped the buffered lists of account N0: only the last 16 accounts are kept\n");
}

// With the variable unset, the child writes nothing to stderr.
TEST(AccountStateTest, WritesNothingWhenDebugIsOff) {
  testing::ProcessResult child = RunDebugChild(std::nullopt);
  ASSERT_EQ(child.exit_code, 0) << child.out;
  EXPECT_EQ(child.err, "");
}

}  // namespace
}  // namespace tidedesk
