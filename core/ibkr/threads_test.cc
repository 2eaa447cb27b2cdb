#include "core/ibkr/threads.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/ibkr/connector.h"
#include "core/ibkr/ibkr_broker.h"
#include "core/ibkr/whole_answer.h"
#include "testing/fake_tws_server.h"
#include "testing/testing_support.h"

namespace tidedesk::ibkr {
namespace {

using namespace std::chrono_literals;
using testing::FakeTwsScript;
using testing::FakeTwsServer;

tws::OpenOrder MakeOpenOrder(int32_t id, const char* symbol) {
  return testing::limit_open_order(id, "DU111", symbol, 10, 50);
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

tws::Incoming OpenOrderEvent(int32_t id) { return MakeOpenOrder(id, "AAPL"); }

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

// Stands in for the threads' sleeps and counts them by length, so a test can wait until a
// thread has reached its next sleep. Sleeps of the gated length last until the test lets them
// end; the others last their length.
class SleepWatch {
 public:
  explicit SleepWatch(std::chrono::milliseconds gated = std::chrono::milliseconds::max())
      : gated_(gated) {}

  void sleep(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mu_);
    const int mine = ++begun_[duration];
    changed_.notify_all();
    if (duration == gated_)
      changed_.wait(lock, [&] { return open_ || released_ >= mine; });
    else
      changed_.wait_for(lock, duration, [&] { return open_; });
  }

  int begun(std::chrono::milliseconds duration) {
    std::lock_guard<std::mutex> lock(mu_);
    return begun_[duration];
  }

  // Waits until `count` sleeps of the length have begun.
  bool wait_begun(std::chrono::milliseconds duration, int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return begun_[duration] >= count; });
  }

  // Lets one more gated sleep end.
  void release_one() {
    std::lock_guard<std::mutex> lock(mu_);
    ++released_;
    changed_.notify_all();
  }

  // Ends every sleep, now and later, so no thread waits for a test that has finished.
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

  // Timings whose sleeps go through `watch`.
  static StreamTimings timings(const std::shared_ptr<SleepWatch>& watch,
                               std::chrono::milliseconds poll_sleep,
                               std::chrono::milliseconds order_idle_sleep) {
    StreamTimings timings;
    timings.poll_sleep = poll_sleep;
    timings.order_idle_sleep = order_idle_sleep;
    timings.sleep = [watch](std::chrono::milliseconds d) { watch->sleep(d); };
    return timings;
  }

 private:
  const std::chrono::milliseconds gated_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::chrono::milliseconds, int> begun_;  // Guarded by mu_.
  int released_ = 0;                                // Guarded by mu_.
  bool open_ = false;                               // Guarded by mu_.
};

// An order-update subscription fed by the test instead of a TWS connection.
struct FedOrderUpdates {
  std::shared_ptr<tws::detail::SubscriptionQueue<tws::OrderEvent>> queue =
      std::make_shared<tws::detail::SubscriptionQueue<tws::OrderEvent>>();
  tws::Subscription<tws::OrderEvent> subscription() { return {queue, -1, nullptr}; }
};

// Runs the order-stream thread body on a thread of its own; `ended` becomes ready when it
// returns. At the end it is told to stop and its sleeps end, so that a failed test cannot leave
// the thread running or waiting in a gated sleep.
struct OrderStreamRun {
  std::future<void> ended;
  std::thread thread;
  std::shared_ptr<SleepWatch> watch;
  std::shared_ptr<std::atomic<bool>> shutdown;

  OrderStreamRun(tws::Subscription<tws::OrderEvent> updates, std::shared_ptr<IbkrBroker> broker,
                 Sender<StateUpdate> sender, std::shared_ptr<SleepWatch> sleeps)
      : watch(std::move(sleeps)), shutdown(broker->shutdown()) {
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
    if (thread.joinable()) {
      shutdown->store(true);
      watch->open();
      thread.join();
    }
  }
};

std::shared_ptr<IbkrBroker> BrokerWithoutClient(const char* account) {
  return std::make_shared<IbkrBroker>(std::make_shared<std::atomic<bool>>(false), nullptr, account);
}

const StateUpdate::Orders& ExpectOrders(Taken<StateUpdate>& got) {
  EXPECT_EQ(got.status, TakeStatus::Item);
  static const StateUpdate::Orders kNone{};
  if (got.status != TakeStatus::Item)
    return kNone;
  const auto* orders = got.item->get_if<StateUpdate::Orders>();
  EXPECT_NE(orders, nullptr);
  return orders ? *orders : kNone;
}

constexpr std::chrono::milliseconds kIdle = 5ms;

class IbkrOrderStreamTest : public ::testing::Test {
 protected:
  // Idle sleeps are gated only where a test asks for it.
  void Watch(std::chrono::milliseconds gated = std::chrono::milliseconds::max()) {
    watch_ = std::make_shared<SleepWatch>(gated);
    set_stream_timings(SleepWatch::timings(watch_, 1000ms, kIdle));
  }
  void SetUp() override { Watch(); }
  void TearDown() override {
    watch_->open();
    set_stream_timings(StreamTimings{});
  }

  // Waits until the order stream has read its subscription once more after this call and
  // found nothing: the second idle sleep from now began after such a read.
  bool WaitIdleAgain() { return watch_->wait_begun(kIdle, watch_->begun(kIdle) + 2); }

  std::shared_ptr<SleepWatch> watch_;
};

TEST_F(IbkrOrderStreamTest, SendsOrderEventsInOrderWithTheCurrentAccount) {
  FedOrderUpdates fed;
  auto broker = BrokerWithoutClient("DU111");
  auto [sender, receiver] = make_channel<StateUpdate>();
  // Events queued before the thread starts are delivered first.
  fed.queue->push(MakeOpenOrder(1, "AAPL"));
  OrderStreamRun run(fed.subscription(), broker, std::move(sender), watch_);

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

  broker->disconnect();
  EXPECT_EQ(run.ended.wait_for(5s), std::future_status::ready);
  run.thread.join();
  // Nothing else was sent for the execution and the notice.
  EXPECT_EQ(receiver.try_recv().status, TakeStatus::Ended);
}

TEST_F(IbkrOrderStreamTest, EndsAfterTheIdleSleepDuringWhichItWasDisconnected) {
  Watch(kIdle);
  FedOrderUpdates fed;
  auto broker = BrokerWithoutClient("DU111");
  auto [sender, receiver] = make_channel<StateUpdate>();
  OrderStreamRun run(fed.subscription(), broker, std::move(sender), watch_);
  ASSERT_TRUE(watch_->wait_begun(kIdle, 1));
  ASSERT_EQ(run.ended.wait_for(0ms), std::future_status::timeout);
  broker->disconnect();
  watch_->release_one();
  // A second idle sleep would never end.
  EXPECT_EQ(run.ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(watch_->begun(kIdle), 1);
  EXPECT_EQ(receiver.recv_for(5s).status, TakeStatus::Ended);
}

TEST_F(IbkrOrderStreamTest, KeepsRunningWhenItsSubscriptionEnds) {
  FedOrderUpdates fed;
  auto broker = BrokerWithoutClient("DU111");
  auto [sender, receiver] = make_channel<StateUpdate>();
  OrderStreamRun run(fed.subscription(), broker, std::move(sender), watch_);
  fed.queue->end(tws::TwsError{tws::ErrorKind::ConnectionClosed, "connection closed", 0});
  ASSERT_TRUE(WaitIdleAgain());
  EXPECT_EQ(run.ended.wait_for(0ms), std::future_status::timeout);
  broker->disconnect();
  EXPECT_EQ(run.ended.wait_for(5s), std::future_status::ready);
}

TEST_F(IbkrOrderStreamTest, EndsAtTheNextEventOnceTheReceiverIsGone) {
  FedOrderUpdates fed;
  auto broker = BrokerWithoutClient("DU111");
  auto [sender, receiver] = make_channel<StateUpdate>();
  OrderStreamRun run(fed.subscription(), broker, std::move(sender), watch_);
  { auto gone = std::move(receiver); }
  // Events that produce no update do not notice the missing receiver.
  fed.queue->push(MakeStatus(3, "Submitted", 0));
  ASSERT_TRUE(WaitIdleAgain());
  EXPECT_EQ(run.ended.wait_for(0ms), std::future_status::timeout);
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
    OrderStreamRun run(fed.subscription(), broker, std::move(sender), watch_);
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
      EXPECT_EQ(held->recv_for(5s).status, TakeStatus::Ended);
    }
  }
}

// The three threads started by a real session against the fake TWS.
class IbkrStreamThreadsTest : public ::testing::Test {
 protected:
  // Poll sleeps of `gated_poll_sleep` last until the test lets them end.
  void Start(std::chrono::milliseconds poll_sleep, FakeTwsScript script,
             std::chrono::milliseconds gated_poll_sleep = std::chrono::milliseconds::max()) {
    watch_ = std::make_shared<SleepWatch>(gated_poll_sleep);
    set_stream_timings(SleepWatch::timings(watch_, poll_sleep, kIdle));
    server_ = std::make_unique<FakeTwsServer>(std::move(script));
    Config config;
    config.broker.broker_type = BrokerType::Ibkr;
    config.broker.gateway_address = server_->address();
    tws::ClientOptions options;
    options.answer_timeout = 2s;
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
    if (watch_)
      watch_->open();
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
      if (got.status != TakeStatus::Item)
        return std::nullopt;
      if (auto* v = got.item->get_if<V>())
        return *v;
    }
  }

  // Waits until only the test holds the broker: every thread has let it go.
  bool ThreadsReleasedBroker() {
    return testing::wait_until([&] { return broker_.use_count() == 1; });
  }

  std::shared_ptr<SleepWatch> watch_;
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
  script.positions = {testing::position_row("DU111", "AAPL", 1, 2, 10),
                      testing::position_row("DU222", "MSFT", 2, 2, 10)};
  script.account_summary = {testing::summary_row("DU111", "NetLiquidation", "5000")};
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

// A poll whose answer every try saw cut is no positions list: the round sends nothing, and the
// next round sends the whole list.
TEST_F(IbkrStreamThreadsTest, PollerSkipsARoundWhoseAnswerWasCut) {
  Start(1000ms, TwoAccountScript(), 1000ms);
  // From the repaired connection on, the next 4 position answers are cut by a reset.
  FakeTwsScript cutting = TwoAccountScript();
  cutting.reset_positions_after = 0;
  cutting.cut_answers = kAnswerAttempts;
  server_->set_script(cutting);
  server_->reset_connections();
  ASSERT_TRUE(server_->wait_for<tws::StartApi>(2));
  ::testing::internal::CaptureStderr();
  watch_->open();  // polls follow each other at once
  auto positions = Next<StateUpdate::Positions>();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(positions.has_value()) << err;
  ASSERT_EQ(positions->positions.size(), 1u);
  EXPECT_EQ(positions->positions[0].symbol, "AAPL");
  // The connect's request, the 4 cut tries of the skipped round, the round that went whole.
  EXPECT_GE(server_->requests_of<tws::ReqPositions>().size(), 6u);
  EXPECT_NE(err.find("[ibkr] failed to fetch positions: TWS did not complete the positions "
                     "answer: ConnectionReset: connection reset by peer (4 tries)\n"),
            std::string::npos)
      << err;
}

TEST_F(IbkrStreamThreadsTest, DisconnectEndsEveryThread) {
  Start(1000ms, FakeTwsScript{}, 1000ms);
  // Disconnected in the second of its ten poll sleeps.
  ASSERT_TRUE(watch_->wait_begun(1000ms, 1));
  watch_->release_one();
  ASSERT_TRUE(watch_->wait_begun(1000ms, 2));
  ::testing::internal::CaptureStderr();
  broker_->disconnect();
  watch_->release_one();
  // A poller that looked at the flag only once per poll would begin a third sleep, which
  // never ends.
  EXPECT_EQ(poller_ended_.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(watch_->begun(1000ms), 2);
  // The order stream leaves within its idle sleep; the P&L thread when the connection closes.
  auto got = receiver_->recv_for(5s);
  EXPECT_EQ(got.status, TakeStatus::Ended);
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
  // The order stream at its next event: until then it keeps reading and sleeping.
  ASSERT_TRUE(watch_->wait_begun(kIdle, watch_->begun(kIdle) + 2));
  EXPECT_GT(broker_.use_count(), 1);
  server_->push(OpenOrderEvent(5));
  EXPECT_TRUE(ThreadsReleasedBroker());
  EXPECT_FALSE(broker_->shutdown()->load());
}

}  // namespace
}  // namespace tidedesk::ibkr
