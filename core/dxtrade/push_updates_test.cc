/*
 * Tests the push conversion in three layers. Single messages are checked against the updates they
 * give. Whole frames are split and applied to an AccountState. The kept-list path with
 * split_frame_into and append_message_updates is compared with the fresh-list path. The path tests
 * also rely on AccountState::apply for the resulting state, such as orders tied to an account and
 * positions named from instruments.
 */
#include "core/dxtrade/push_updates.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dxtrade/frames.h"

namespace tidedesk::dxtrade {
namespace {

using nlohmann::json;

// Sets only the id, so every other account field keeps its default.
DxTradeAccount MakeAccount(json id) {
  DxTradeAccount account;
  account.id = std::move(id);
  return account;
}

// Takes the message by value, so const cases can be passed in and are copied.
std::vector<StateUpdate> Updates(WsMessage message) {
  return message_to_updates(std::move(message));
}

TEST(AccountFromDxTradeTest, IdAsTextAndFieldsMoved) {
  const struct {
    json id;
    const char* text;
  } cases[] = {
      {42, "42"}, {"A-1", "A-1"}, {nullptr, ""}, {true, "true"}, {json::array({1}), "[1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(account_from_dxtrade(MakeAccount(c.id)).id, c.text);
  }
  // The two records list their members in different orders. The same values at different positions
  // check that each lands in its own field.
  DxTradeAccount full{"A1", "code", true, "MARGIN", std::vector<std::string>{}, "EUR"};
  EXPECT_EQ(account_from_dxtrade(full),
            (Account{"A1", "code", "MARGIN", std::vector<std::string>{}, "EUR", true}));
  EXPECT_EQ(account_from_dxtrade(MakeAccount("B")), (Account{"B"}));
}

TEST(MessageToUpdatesTest, OneUpdatePerMessage) {
  Order order;
  order.orderId = "o1";
  Position position;
  position.uid = "p1";
  Instrument instrument;
  instrument.symbol = "EURUSD";
  tidedesk::AccountMetrics metrics;
  metrics.equity = 5.0;
  struct Case {
    const char* name;
    WsMessage message;
    StateUpdate update;
  };
  // Empty ids and empty lists still give exactly one update, carried through unchanged.
  const Case cases[] = {
      {"switch", WsMessage::AccountSwitched{"A2"}, StateUpdate::AccountSwitched{"A2"}},
      {"switch to empty id", WsMessage::AccountSwitched{""}, StateUpdate::AccountSwitched{""}},
      {"metrics", WsMessage::AccountMetrics{metrics, "A1"},
       StateUpdate::AccountMetrics{metrics, "A1"}},
      {"orders", WsMessage::Orders{"A1", {order}}, StateUpdate::Orders{"A1", {order}}},
      {"no orders", WsMessage::Orders{"", {}}, StateUpdate::Orders{"", {}}},
      {"positions", WsMessage::Positions{"A1", {position}},
       StateUpdate::Positions{"A1", {position}}},
      {"no positions", WsMessage::Positions{"A1", {}}, StateUpdate::Positions{"A1", {}}},
      {"instruments", WsMessage::Instruments{{instrument}}, StateUpdate::Instruments{{instrument}}},
      {"no instruments", WsMessage::Instruments{}, StateUpdate::Instruments{}},
      {"short locate", WsMessage::ShortLocateDestinations{{"X", "Y"}},
       StateUpdate::ShortLocateDestinations{{"X", "Y"}}},
      {"no short locate", WsMessage::ShortLocateDestinations{},
       StateUpdate::ShortLocateDestinations{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `c` is const, so its message is copied into Updates and the case stays intact for the
    // comparison.
    const auto updates = Updates(c.message);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0], c.update);
  }
}

TEST(MessageToUpdatesTest, AccountsKeepOrderAndAbsentCurrent) {
  // Ids of different JSON types keep their list order, and an absent current stays nullopt.
  const auto updates =
      Updates(WsMessage::Accounts{std::nullopt, {MakeAccount("B"), MakeAccount(7)}});
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0],
            StateUpdate(StateUpdate::Accounts{std::nullopt, {Account{"B"}, Account{"7"}}}));

  // A present current account with a null id becomes an account with an empty id rather than an
  // absent one.
  const auto with_current = Updates(WsMessage::Accounts{MakeAccount(nullptr), {}});
  ASSERT_EQ(with_current.size(), 1u);
  EXPECT_EQ(with_current[0], StateUpdate(StateUpdate::Accounts{Account{""}, {}}));
}

TEST(MessageToUpdatesTest, QuotesOnePerQuoteSummariesAndUnhandledNone) {
  // The middle quote has only a symbol, and the repeated symbol A is not merged.
  const std::vector<Quote> quotes = {Quote{"A", 1.0}, Quote{"B"}, Quote{"A", 2.0}};
  // Each message is copied out of the initializer list, so it can then be moved into Updates.
  for (auto message : {WsMessage(WsMessage::Quote{quotes}), WsMessage(WsMessage::Trade{quotes})}) {
    const auto updates = Updates(std::move(message));
    ASSERT_EQ(updates.size(), 3u);
    for (std::size_t i = 0; i < quotes.size(); ++i) {
      EXPECT_EQ(updates[i], StateUpdate(StateUpdate::Quote{quotes[i]}));
    }
  }
  EXPECT_TRUE(Updates(WsMessage::Quote{}).empty());
  EXPECT_TRUE(quotes_to_updates({}).empty());
  EXPECT_TRUE(Updates(WsMessage::Summary{}).empty());
  // An unhandled message gives no update, even when it has a body.
  EXPECT_TRUE(Updates(WsMessage::Unhandled{"NEWS", json::parse(R"({"a":1})")}).empty());
}

// The whole push path, frame text to applied state.
void ApplyFrame(std::string_view frame, AccountState& state) {
  // Each message and each update is moved on, because both functions take their argument over.
  for (WsMessage& message : split_frame(frame).messages) {
    for (StateUpdate& update : message_to_updates(std::move(message))) {
      state.apply(std::move(update));
    }
  }
}

TEST(PushPathTest, FramesIntoState) {
  AccountState state;
  const std::string accounts =
      R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1","paperMoney":true},)"
      R"("availableAccounts":[{"id":"A1","paperMoney":true},{"id":"A2"}]}})";
  const std::string orders =
      R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":1,"quantity":-2,)"
      R"("instruments":{"EURUSD":{}}}]})";
  const std::string quote = R"({"type":"QUOTE","body":[{"symbol":"EURUSD","bid":1.1,"ask":1.2}]})";
  const std::string trade = R"({"type":"TRADE","body":[{"symbol":"EURUSD","last":1.15,"time":9}]})";
  // One frame of several messages, then single-message frames.
  ApplyFrame(std::to_string(accounts.size()) + "|" + accounts + std::to_string(orders.size()) +
                 "|" + orders,
             state);
  ApplyFrame(std::to_string(quote.size()) + "|" + quote, state);
  ApplyFrame(std::to_string(trade.size()) + "|" + trade, state);
  ApplyFrame(R"(57|{"type":"POSITIONS","accountId":"A1","body":[{"uid":"p1"}]})", state);

  ASSERT_TRUE(state.current_account);
  EXPECT_EQ(state.current_account->id, "A1");
  EXPECT_EQ(state.accounts.size(), 2u);
  ASSERT_EQ(state.orders.size(), 1u);
  // The asserted values show the decoded order: numeric orderId 1 read as "1", the message's
  // accountId attached, and quantity -2 read as side SELL.
  EXPECT_EQ(state.orders[0].orderId, "1");
  EXPECT_EQ(state.orders[0].account, "A1");
  EXPECT_EQ(state.orders[0].side, "SELL");
  EXPECT_EQ(state.orders[0].instrument, "EURUSD");
  // The trade changed only last and time of the known symbol.
  EXPECT_EQ(state.quotes.at("EURUSD"), (Quote{"EURUSD", 1.1, 1.2, 1.15, 9}));
  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].uid, "p1");

  // An empty ORDERS list for the current account empties the orders.
  ApplyFrame(R"({"type":"ORDERS","body":[]})", state);
  EXPECT_TRUE(state.orders.empty());
  // A failed body changes nothing.
  ApplyFrame(R"({"type":"POSITIONS","body":[{"quantity":"x"}]})", state);
  EXPECT_EQ(state.positions.size(), 1u);
}

TEST(PushPathTest, KeptListsGiveTheSameState) {
  const std::string frames[] = {
      R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":1}]})",
      R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1"},"availableAccounts":[]}})",
      R"({"type":"INSTRUMENTS","body":[{"id":7,"symbol":"X"},{"id":8,"symbol":"Y"}]})",
      R"(41|{"type":"QUOTE","body":[{"symbol":"X"}]}55|{"type":"TRADE","body":[)"
      R"({"symbol":"X","last":2},{"symbol":"Y"}]})",
      R"({"type":"NEWS","body":{}})",
      R"({"type":"POSITIONS","body":[{"positionKey":{"instrumentId":8}}]})",
      R"({"type":"ACCOUNT_METRICS","accountId":"A1","body":{"allMetrics":{"equity":3}}})",
  };
  AccountState fresh;
  AccountState kept;
  // `split` and `updates` are reused across every frame, keeping their memory.
  SplitFrame split;
  std::vector<StateUpdate> updates;
  for (const std::string& frame : frames) {
    ApplyFrame(frame, fresh);
    split_frame_into(frame, split);
    for (WsMessage& message : split.messages) {
      // Appending keeps earlier entries, so the list is cleared before each message.
      updates.clear();
      append_message_updates(std::move(message), updates);
      for (StateUpdate& update : updates)
        kept.apply(std::move(update));
    }
    // Both states are compared after every frame, not only at the end.
    EXPECT_EQ(kept, fresh) << frame;
  }
  // The QUOTE carried only the symbol, so the TRADE's last price is the only value set.
  EXPECT_EQ(kept.quotes.at("X"), (Quote{"X", std::nullopt, std::nullopt, 2.0}));
  ASSERT_EQ(kept.positions.size(), 1u);
  // The position gave only instrumentId 8, and its symbol comes from the INSTRUMENTS message.
  EXPECT_EQ(kept.positions[0].symbol, "Y");
}

TEST(MessageToUpdatesTest, AppendingKeepsWhatTheListHeld) {
  // The Idle entry checks that existing contents are kept in front of what is appended.
  std::vector<StateUpdate> updates = {StateUpdate::Idle{}};
  append_message_updates(WsMessage::Quote{{Quote{"A"}, Quote{"B"}}}, updates);
  append_message_updates(WsMessage::AccountSwitched{"A2"}, updates);
  const std::vector<StateUpdate> want = {StateUpdate::Idle{}, StateUpdate::Quote{Quote{"A"}},
                                         StateUpdate::Quote{Quote{"B"}},
                                         StateUpdate::AccountSwitched{"A2"}};
  EXPECT_EQ(updates, want);
}

}  // namespace
}  // namespace tidedesk::dxtrade
