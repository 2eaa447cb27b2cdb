#include "core/ibkr/threads.h"

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "core/ibkr/broker_record.h"
#include "core/ibkr/connector.h"
#include "testing/fake_tws_server.h"

namespace tidedesk::ibkr {
namespace {

using namespace std::chrono_literals;
using testing::FakeTwsScript;
using testing::FakeTwsServer;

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

tws::Incoming OpenOrderEvent(int32_t id) {
  tws::OpenOrder open = MakeOpenOrder(id, "AAPL");
  open.order.order_id = id;
  return open;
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

TEST_F(IbkrOrderStreamTest, ASendWaitingForRoomEndsOnDisconnectOrAReleasedReceiver) {
  struct Case {
    const char* name;
    bool release_receiver;
  };
  const Case cases[] = {{"disconnect", false}, {"receiver released", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FedOrderUpdates fed;
    auto broker = BrokerWithoutClient("DU111");
    auto [sender, receiver] = make_channel<StateUpdate>(1);
    std::optional<Receiver<StateUpdate>> held(std::move(receiver));
    fed.queue->push(MakeOpenOrder(1, "AAPL"));
    fed.queue->push(MakeOpenOrder(2, "AAPL"));
    OrderStreamRun run(fed.subscription(), broker, std::move(sender));
    // The first order fills the channel; the second has to wait for room.
    EXPECT_EQ(run.ended.wait_for(200ms), std::future_status::timeout);
    if (c.release_receiver) {
      held.reset();
    } else {
      broker->disconnect();
    }
    EXPECT_EQ(run.ended.wait_for(5s), std::future_status::ready);
    if (!c.release_receiver) {
      auto got = held->recv_for(5s);
      EXPECT_EQ(ExpectOrders(got).orders.at(0).orderId, "1");
      EXPECT_EQ(held->recv_for(5s).status, RecvStatus::Closed);
    }
  }
}

// The three threads started by a real session against the fake TWS.
class IbkrStreamThreadsTest : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds poll_sleep, FakeTwsScript script) {
    StreamTimings timings;
    timings.poll_sleep = poll_sleep;
    timings.order_idle_sleep = 20ms;
    set_stream_timings(timings);
    server_ = std::make_unique<FakeTwsServer>(std::move(script));
    Config config;
    config.broker.broker_type = BrokerType::Ibkr;
    config.broker.gateway_address = server_->address();
    tws::ClientOptions options;
    options.managed_accounts_timeout = 2s;
    auto session = connect_ibkr(config, options);
    ASSERT_TRUE(session.ok()) << session.error().message();
    broker_ = std::dynamic_pointer_cast<IbkrBroker>(session->broker);
    ASSERT_NE(broker_, nullptr);
    auto handles = session->start_stream();
    ASSERT_TRUE(handles.ok());
    receiver_.emplace(std::move(handles.value().updates));
    std::promise<void> poller_done;
    poller_ended_ = poller_done.get_future();
    watcher_ = std::thread(
        [thread = std::move(handles.value().thread), done = std::move(poller_done)]() mutable {
          thread.join();
          done.set_value();
        });
    ASSERT_TRUE(server_->wait_for<tws::ReqPnl>(1));
    pnl_request_id_ = server_->requests_of<tws::ReqPnl>().at(0).request_id;
  }

  void TearDown() override {
    if (broker_)
      broker_->disconnect();
    receiver_.reset();
    if (watcher_.joinable())
      watcher_.join();
    set_stream_timings(StreamTimings{});
  }

  // The next update that is not of the kind to skip.
  template <class V>
  std::optional<V> Next(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto got = receiver_->recv_until(deadline);
      if (got.status != RecvStatus::Value)
        return std::nullopt;
      if (auto* v = got.value->get_if<V>())
        return *v;
    }
  }

  // Waits until only the test holds the broker: every thread has let it go.
  bool ThreadsReleasedBroker(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (broker_.use_count() > 1) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::unique_ptr<FakeTwsServer> server_;
  std::shared_ptr<IbkrBroker> broker_;
  std::optional<Receiver<StateUpdate>> receiver_;
  std::future<void> poller_ended_;
  std::thread watcher_;
  int32_t pnl_request_id_ = 0;
};

FakeTwsScript TwoAccountScript() {
  FakeTwsScript script;
  script.managed_accounts = "DU111,DU222";
  tws::PositionRow a;
  a.account = "DU111";
  a.contract.symbol = "AAPL";
  a.contract.con_id = 1;
  a.position = 2;
  a.avg_cost = 10;
  tws::PositionRow b = a;
  b.account = "DU222";
  b.contract.symbol = "MSFT";
  b.contract.con_id = 2;
  script.positions = {a, b};
  tws::AccountSummaryRow row;
  row.account = "DU111";
  row.tag = "NetLiquidation";
  row.value = "5000";
  script.account_summary = {row};
  tws::Pnl pnl;
  pnl.daily_pnl = 1.5;
  pnl.unrealized_pnl = 2.5;
  pnl.realized_pnl = 3.5;
  script.pnl_updates = {pnl};
  return script;
}

TEST_F(IbkrStreamThreadsTest, UpdatesFollowTheSelectedAccountExceptPnl) {
  Start(30ms, TwoAccountScript());
  // The P&L update queued since the connect comes first, merged with a fresh summary.
  auto metrics = Next<StateUpdate::AccountMetrics>();
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->account_id, "DU111");
  EXPECT_EQ(metrics->metrics.netLiquidation, 5000);
  EXPECT_EQ(metrics->metrics.dayNetPl, 1.5);
  EXPECT_EQ(metrics->metrics.openPl, 2.5);
  EXPECT_EQ(metrics->metrics.dayClosedPl, 3.5);

  auto positions = Next<StateUpdate::Positions>();
  ASSERT_TRUE(positions.has_value());
  EXPECT_EQ(positions->account_id, "DU111");
  ASSERT_EQ(positions->positions.size(), 1u);
  EXPECT_EQ(positions->positions[0].symbol, "AAPL");

  ASSERT_TRUE(broker_->switch_account("DU222").ok());
  server_->push(OpenOrderEvent(11));
  auto orders = Next<StateUpdate::Orders>();
  ASSERT_TRUE(orders.has_value());
  EXPECT_EQ(orders->account_id, "DU222");
  ASSERT_EQ(orders->orders.size(), 1u);
  EXPECT_EQ(orders->orders[0].orderId, "11");

  // The poller asks for the new account from its next poll on.
  for (int i = 0; i < 5; ++i) {
    positions = Next<StateUpdate::Positions>();
    ASSERT_TRUE(positions.has_value());
    if (positions->account_id == "DU222")
      break;
  }
  EXPECT_EQ(positions->account_id, "DU222");
  ASSERT_EQ(positions->positions.size(), 1u);
  EXPECT_EQ(positions->positions[0].symbol, "MSFT");

  // The P&L thread keeps the account it started with.
  tws::Pnl later;
  later.request_id = pnl_request_id_;
  later.daily_pnl = -4;
  later.unrealized_pnl = 0;
  later.realized_pnl = 0;
  server_->push(later);
  metrics = Next<StateUpdate::AccountMetrics>();
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->account_id, "DU111");
  EXPECT_EQ(metrics->metrics.dayNetPl, -4);
  // One account summary per P&L update, besides the one of the connect.
  EXPECT_EQ(server_->requests_of<tws::ReqAccountSummary>().size(), 3u);
}

TEST_F(IbkrStreamThreadsTest, DisconnectEndsEveryThread) {
  // Real poll sleeps: a poller that looked at the flag only once per poll would take 10 s.
  Start(1000ms, FakeTwsScript{});
  std::this_thread::sleep_for(1500ms);
  ::testing::internal::CaptureStderr();
  broker_->disconnect();
  EXPECT_EQ(poller_ended_.wait_for(3s), std::future_status::ready);
  // The order stream leaves within its idle sleep; the P&L thread when the connection closes.
  auto got = receiver_->recv_for(3s);
  EXPECT_EQ(got.status, RecvStatus::Closed);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ibkr] position polling thread exited\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ibkr] order stream thread exited\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ibkr] P&L stream thread exited\n"), std::string::npos) << err;
  // The poller never reached its first poll: only the connect asked for positions.
  EXPECT_EQ(server_->requests_of<tws::ReqPositions>().size(), 1u);
}

TEST_F(IbkrStreamThreadsTest, ReleasedReceiverEndsEachThreadAtItsNextSend) {
  Start(30ms, FakeTwsScript{});
  ASSERT_TRUE(Next<StateUpdate::Positions>().has_value());
  receiver_.reset();
  // The poller notices at its next poll.
  EXPECT_EQ(poller_ended_.wait_for(5s), std::future_status::ready);
  // The P&L thread at its next update: its subscription is then released and cancelled.
  EXPECT_TRUE(server_->requests_of<tws::CancelPnl>().empty());
  tws::Pnl pnl;
  pnl.request_id = pnl_request_id_;
  server_->push(pnl);
  EXPECT_TRUE(server_->wait_for<tws::CancelPnl>(1));
  // The order stream at its next event.
  EXPECT_FALSE(ThreadsReleasedBroker(300ms));
  server_->push(OpenOrderEvent(5));
  EXPECT_TRUE(ThreadsReleasedBroker(5s));
  EXPECT_FALSE(broker_->shutdown()->load());
}

}  // namespace
}  // namespace tidedesk::ibkr
