#include "core/ibkr/threads.h"

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "core/ibkr/broker_record.h"

namespace tidedesk::ibkr {
namespace {

using namespace std::chrono_literals;

tws::OpenOrder MakeOpenOrder(int32_t id, const char* symbol) {
  tws::OpenOrder open;
  open.order_id = id;
  open.contract.symbol = symbol;
  open.order.account = "DU111";
  open.order.action = "BUY";
  open.order.total_quantity = 10;
  open.order.order_type = "LMT";
  open.order.lmt_price = 50;
  open.order.tif = "DAY";
  open.order_state.status = "Submitted";
  return open;
}

tws::OrderStatus MakeStatus(int32_t id, const char* status, double filled) {
  tws::OrderStatus s;
  s.order_id = id;
  s.status = status;
  s.filled = filled;
  s.remaining = 10 - filled;
  s.avg_fill_price = filled > 0 ? 50 : 0;
  return s;
}

TEST(IbkrOrderEventBookTest, BuildsOneOrderPerEventFromWhatIsKnown) {
  OrderEventBook book;
  // A status before its open order gives nothing; the open order then uses it.
  EXPECT_FALSE(book.apply(MakeStatus(7, "PreSubmitted", 0)).has_value());
  auto first = book.apply(MakeOpenOrder(7, "AAPL"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->orderId, "7");
  EXPECT_EQ(first->status, "PENDING");
  EXPECT_EQ(first->filledQuantity, 0);

  // Two statuses for a known id: two orders, each with the newest status.
  auto second = book.apply(MakeStatus(7, "Submitted", 4));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, "WORKING");
  EXPECT_EQ(second->filledQuantity, 4);
  EXPECT_EQ(second->averagePrice, 50);
  auto third = book.apply(MakeStatus(7, "Filled", 10));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->status, "FILLED");
  EXPECT_EQ(third->remainingQuantity, 0);

  // An open order without any status takes its status from its order state.
  auto other = book.apply(MakeOpenOrder(8, "MSFT"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->instrument, "MSFT");
  EXPECT_EQ(other->status, "WORKING");
  EXPECT_FALSE(other->filledQuantity.has_value());
  EXPECT_FALSE(other->averagePrice.has_value());

  // A changed open order replaces the remembered one and keeps the last status.
  tws::OpenOrder changed = MakeOpenOrder(7, "AAPL");
  changed.order.total_quantity = 20;
  auto fourth = book.apply(changed);
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(fourth->quantity, 20);
  EXPECT_EQ(fourth->status, "FILLED");

  // Executions, commission reports and notices give nothing.
  EXPECT_FALSE(book.apply(tws::ExecutionData{}).has_value());
  EXPECT_FALSE(book.apply(tws::CommissionReport{}).has_value());
  EXPECT_FALSE(book.apply(tws::Notice{7, 202, "Order Canceled", "", 0}).has_value());
}

TEST(IbkrPnlMetricsTest, FieldsByServerVersion) {
  AccountMetrics summary;
  summary.availableFunds = 1000;
  summary.openPl = 99;
  summary.equity = 2000;
  summary.netLiquidation = 2100;
  summary.settledFunds = 5;
  summary.dayClosedPl = 77;
  summary.dayOpenPl = 3;
  tws::Pnl pnl;
  pnl.daily_pnl = -12.5;
  pnl.unrealized_pnl = 40;
  pnl.realized_pnl = 8;

  struct Case {
    const char* name;
    std::optional<AccountMetrics> summary;
    int server_version;
    std::optional<double> open_pl;
    double day_closed_pl;
  };
  const Case cases[] = {
      {"v127 no summary", std::nullopt, 127, std::nullopt, 0.0},
      {"v129 with summary", summary, 129, 40, 0.0},
      {"v130", summary, 130, 40, 0.0},
      {"v135", summary, 135, 40, 8},
      {"v176 no summary", std::nullopt, 176, 40, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountMetrics m = pnl_metrics(c.summary, pnl, c.server_version);
    EXPECT_EQ(m.openPl, c.open_pl);
    EXPECT_EQ(m.dayClosedPl, c.day_closed_pl);
    EXPECT_EQ(m.dayNetPl, -12.5);
    EXPECT_FALSE(m.settledFunds.has_value());
    EXPECT_FALSE(m.dayOpenPl.has_value());
    EXPECT_EQ(m.availableFunds, c.summary ? std::optional<double>(1000) : std::nullopt);
    EXPECT_EQ(m.equity, c.summary ? std::optional<double>(2000) : std::nullopt);
    EXPECT_EQ(m.netLiquidation, c.summary ? std::optional<double>(2100) : std::nullopt);
    EXPECT_FALSE(m.initialMargin.has_value());
  }
}

// An order-update subscription fed by the test instead of a TWS connection.
struct FedOrderUpdates {
  std::shared_ptr<tws::detail::SubscriptionQueue<tws::OrderEvent>> queue =
      std::make_shared<tws::detail::SubscriptionQueue<tws::OrderEvent>>();
  tws::Subscription<tws::OrderEvent> subscription() { return {queue, -1, nullptr}; }
};

// Runs the order-stream thread body on a thread of its own; `ended` becomes ready when it
// returns.
struct OrderStreamRun {
  std::future<void> ended;
  std::thread thread;

  OrderStreamRun(tws::Subscription<tws::OrderEvent> updates, std::shared_ptr<IbkrBroker> broker,
                 Sender<StateUpdate> sender) {
    std::promise<void> done;
    ended = done.get_future();
    thread = std::thread([updates = std::move(updates), broker = std::move(broker),
                          sender = std::move(sender), done = std::move(done)]() mutable {
      auto flag = broker->shutdown();
      order_stream_thread(std::move(updates), std::move(broker), std::move(sender),
                          std::move(flag));
      done.set_value();
    });
  }
  ~OrderStreamRun() {
    if (thread.joinable())
      thread.join();
  }
};

std::shared_ptr<IbkrBroker> BrokerWithoutClient(const char* account) {
  return std::make_shared<IbkrBroker>(std::make_shared<std::atomic<bool>>(false), nullptr, account);
}

const StateUpdate::Orders& ExpectOrders(Received<StateUpdate>& got) {
  EXPECT_EQ(got.status, RecvStatus::Value);
  static const StateUpdate::Orders kNone{};
  if (got.status != RecvStatus::Value)
    return kNone;
  const auto* orders = got.value->get_if<StateUpdate::Orders>();
  EXPECT_NE(orders, nullptr);
  return orders ? *orders : kNone;
}

class IbkrOrderStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StreamTimings timings;
    timings.order_idle_sleep = 100ms;
    set_stream_timings(timings);
  }
};

TEST_F(IbkrOrderStreamTest, SendsOrderEventsInOrderWithTheCurrentAccount) {
  FedOrderUpdates fed;
  auto broker = BrokerWithoutClient("DU111");
  auto [sender, receiver] = make_channel<StateUpdate>();
  // Events queued before the thread starts are delivered first.
  fed.queue->push(MakeOpenOrder(1, "AAPL"));
  OrderStreamRun run(fed.subscription(), broker, std::move(sender));

  auto got = receiver.recv_for(5s);
  const auto& first = ExpectOrders(got);
  EXPECT_EQ(first.account_id, "DU111");
  ASSERT_EQ(first.orders.size(), 1u);
  EXPECT_EQ(first.orders[0].orderId, "1");

  ASSERT_TRUE(broker->switch_account("DU222").ok());
  fed.queue->push(tws::ExecutionData{});
  fed.queue->push(tws::Notice{1, 399, "warning", "", 0});
  fed.queue->push(MakeStatus(1, "Filled", 10));
  got = receiver.recv_for(5s);
  const auto& second = ExpectOrders(got);
  EXPECT_EQ(second.account_id, "DU222");
  ASSERT_EQ(second.orders.size(), 1u);
  EXPECT_EQ(second.orders[0].status, "FILLED");

  // Nothing else was sent for the execution and the notice.
  EXPECT_EQ(receiver.recv_for(300ms).status, RecvStatus::Empty);
  broker->disconnect();
  EXPECT_EQ(run.ended.wait_for(5s), std::future_status::ready);
}

TEST_F(IbkrOrderStreamTest, EndsSoonAfterDisconnectWhileIdle) {
  FedOrderUpdates fed;
  auto broker = BrokerWithoutClient("DU111");
  auto [sender, receiver] = make_channel<StateUpdate>();
  OrderStreamRun run(fed.subscription(), broker, std::move(sender));
  std::this_thread::sleep_for(250ms);  // let it settle into its idle sleeps
  ASSERT_EQ(run.ended.wait_for(0ms), std::future_status::timeout);
  broker->disconnect();
  // One idle sleep is 100 ms; a second is generous for a loaded machine.
  EXPECT_EQ(run.ended.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(receiver.recv_for(1s).status, RecvStatus::Closed);
}

TEST_F(IbkrOrderStreamTest, KeepsRunningWhenItsSubscriptionEnds) {
  FedOrderUpdates fed;
  auto broker = BrokerWithoutClient("DU111");
  auto [sender, receiver] = make_channel<StateUpdate>();
  OrderStreamRun run(fed.subscription(), broker, std::move(sender));
  fed.queue->end(tws::TwsError{tws::ErrorKind::ConnectionClosed, "connection closed", 0});
  EXPECT_EQ(run.ended.wait_for(400ms), std::future_status::timeout);
  broker->disconnect();
  EXPECT_EQ(run.ended.wait_for(5s), std::future_status::ready);
}

TEST_F(IbkrOrderStreamTest, EndsAtTheNextEventOnceTheReceiverIsGone) {
  FedOrderUpdates fed;
  auto broker = BrokerWithoutClient("DU111");
  auto [sender, receiver] = make_channel<StateUpdate>();
  OrderStreamRun run(fed.subscription(), broker, std::move(sender));
  { auto gone = std::move(receiver); }
  // Events that produce no update do not notice the missing receiver.
  fed.queue->push(MakeStatus(3, "Submitted", 0));
  EXPECT_EQ(run.ended.wait_for(400ms), std::future_status::timeout);
  fed.queue->push(MakeOpenOrder(3, "AAPL"));
  EXPECT_EQ(run.ended.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(broker->shutdown()->load());
}

}  // namespace
}  // namespace tidedesk::ibkr
