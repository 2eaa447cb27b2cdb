/*
 * Tests the broker session pieces with FixedBroker, whose operations return fixed results.
 * StreamStarter must be move-only and consumed by its single call, hand back the channel and
 * thread its function built, and pass on a failure. An uncalled starter must release the broker
 * reference it captured. Use counts of the shared broker show which holders still keep it.
 */
#include "core/trading/broker.h"

#include <type_traits>

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

// A broker that answers every operation with a fixed result.
class FixedBroker : public Broker {
 public:
  Result<std::string> place_order(const std::string&, const std::string&, const std::string&,
                                  double, std::optional<double>, const std::string&,
                                  const std::optional<std::string>&,
                                  const std::optional<std::string>&) override {
    return std::string("placed");
  }
  Result<std::string> cancel_order(const std::string&, const std::string& order_id) override {
    return "cancelled " + order_id;
  }
  Result<std::string> close_position(const std::string&, const std::string&) override {
    // One failing operation, so an error result can also be read through the interface.
    return config_error("not offered");
  }
  Result<std::vector<SymbolMatch>> search_symbols(const std::string&) override {
    return std::vector<SymbolMatch>{};
  }
  Result<Instrument> instrument_details(const std::string&) override { return Instrument{}; }
  Status switch_account(const std::string&) override { return {}; }
  Status subscribe_market_data(const std::vector<std::string>&) override { return {}; }
  Result<std::vector<Position>> fetch_positions() override { return std::vector<Position>{}; }
  Result<std::vector<Order>> fetch_orders() override { return std::vector<Order>{}; }
  std::string_view broker_name() const override { return "fixed"; }
  Status request_order_history(std::int64_t, std::int64_t) override { return {}; }
  void disconnect() override {}
};

static_assert(!std::is_copy_constructible_v<StreamStarter>);
static_assert(std::is_nothrow_move_constructible_v<StreamStarter>);
// A session cannot be copied because its starter is move-only.
static_assert(!std::is_copy_constructible_v<BrokerSession>);

TEST(BrokerSessionTest, StarterRunsOnceAndHandsBackTheChannel) {
  auto broker = std::make_shared<FixedBroker>();
  BrokerSession session;
  session.broker = broker;
  // The starter's function keeps its own copy of the broker.
  session.start_stream = StreamStarter([broker]() -> Result<StreamHandles> {
    auto [sender, receiver] = make_channel<StateUpdate>();
    // The thread owns the sender; once it finishes, the sender is gone and the channel can end.
    std::thread thread([sender = std::move(sender), broker]() mutable {
      sender.send(StateUpdate::AccountSwitched{std::string(broker->broker_name())});
    });
    return StreamHandles{std::move(receiver), std::move(thread)};
  });
  // Test, session, starter.
  EXPECT_EQ(broker.use_count(), 3);  // Test, session, starter.

  StreamStarter starter = std::move(session.start_stream);
  EXPECT_FALSE(session.start_stream);
  ASSERT_TRUE(starter);
  Result<StreamHandles> started = starter();
  // The call moves the function out, so the starter is empty whatever start returns.
  EXPECT_FALSE(starter);  // Consumed.
  ASSERT_TRUE(started.ok());
  // Joining first means the one update was sent and the sender released before receiving.
  started->thread.join();
  auto got = started->updates.recv_for(std::chrono::seconds(5));
  ASSERT_EQ(got.status, TakeStatus::Item);
  EXPECT_EQ(*got.item, StateUpdate(StateUpdate::AccountSwitched{"fixed"}));
  // After its only item, the channel reports its end because no sender is left.
  EXPECT_EQ(started->updates.try_recv().status, TakeStatus::Ended);
  EXPECT_EQ(broker.use_count(), 2);  // The starter's copy went with it.
}

TEST(BrokerSessionTest, UncalledStarterReleasesWhatItHolds) {
  auto broker = std::make_shared<FixedBroker>();
  {
    BrokerSession session{AccountState{}, broker,
                          StreamStarter([broker]() -> Result<StreamHandles> {
                            return config_error("never called");
                          })};
    EXPECT_EQ(broker.use_count(), 3);
    EXPECT_EQ(session.broker->broker_name(), "fixed");
    EXPECT_EQ(session.broker->cancel_order("A", "7").value(), "cancelled 7");
  }
  // Leaving the scope released the session's reference and the uncalled starter's captured copy.
  EXPECT_EQ(broker.use_count(), 1);
}

TEST(BrokerSessionTest, StarterFailureIsReturned) {
  StreamStarter starter([]() -> Result<StreamHandles> { return websocket_error("gone"); });
  Result<StreamHandles> started = starter();
  ASSERT_FALSE(started.ok());
  // The message carries the prefix that websocket_error adds.
  EXPECT_EQ(started.error().message(), "WebSocket error: gone");
}

}  // namespace
}  // namespace tidedesk
