/*
 * Tests `history_window` with fixed instants in several time zones, `local_zone_name` through the
 * TZ variable, and `probe_history` end to end. ProbeHistoryTest makes a channel in its
 * constructor, and `Probe` hands the receiving end to the session's stream starter, captures both
 * output streams and replaces the POST line, whose times vary. HistoryBroker runs each test's
 * `on_history` script inside the history request. Because that request comes after the probe's
 * first drain of the queue, updates sent there count as answers to the request, while updates sent
 * before `Probe` are drained first.
 */
#include "cli/probe_history.h"

#include <functional>
#include <future>
#include <regex>
#include <thread>

#include <date/date.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/trading/order_json.h"

namespace tidedesk::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// duration_cast truncates the sub-second part to the clock's resolution, so the nanosecond case
// below needs a clock with nanosecond resolution.
system_clock::time_point Utc(int y, unsigned m, unsigned d, int hh, int mm, int ss,
                             std::chrono::nanoseconds sub = {}) {
  auto day = date::sys_days(date::year(y) / date::month(m) / date::day(d));
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      day.time_since_epoch() + std::chrono::hours(hh) + std::chrono::minutes(mm) +
      std::chrono::seconds(ss) + sub));
}

// Truncates toward zero; for instants after 1970 this matches the floor that the window uses.
std::int64_t Ms(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TEST(HistoryWindowTest, StartsAtNewYorkMidnightOfTheLocalDate) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    system_clock::time_point now;
    const char* zone;
    system_clock::time_point midnight;
    const char* from_text;
    const char* to_text;
  };
  // Worked cases: 12:34:56.789 UTC is 07:34:56.789 in New York, whose midnight is 05:00 UTC in
  // winter and 04:00 UTC in summer. 20:00 UTC is already 05:00 on the 16th in Tokyo, so the window
  // starts at New York midnight of the 16th. 2026-03-08 is the day New York changes to summer
  // time, but the change comes later than midnight, so that midnight is still unique and EST. The
  // fraction uses 3, 6 or 9 digits as needed.
  const Case cases[] = {
      {"New York in winter", Utc(2026, 12, 15, 12, 34, 56, milliseconds(789)), "America/New_York",
       Utc(2026, 12, 15, 5, 0, 0), "2026-12-15 00:00:00 EST", "2026-12-15 07:34:56.789 -05:00"},
      {"Berlin in summer, microseconds", Utc(2026, 7, 1, 12, 0, 0, microseconds(1)),
       "Europe/Berlin", Utc(2026, 7, 1, 4, 0, 0), "2026-07-01 00:00:00 EDT",
       "2026-07-01 14:00:00.000001 +02:00"},
      {"Tokyo ahead of New York", Utc(2026, 12, 15, 20, 0, 0), "Asia/Tokyo",
       Utc(2026, 12, 16, 5, 0, 0), "2026-12-16 00:00:00 EST", "2026-12-16 05:00:00 +09:00"},
      {"UTC, nanoseconds", Utc(2026, 3, 8, 3, 0, 0, nanoseconds(123456789)), "UTC",
       Utc(2026, 3, 8, 5, 0, 0), "2026-03-08 00:00:00 EST", "2026-03-08 03:00:00.123456789 +00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = history_window(c.now, c.zone);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->from_ms, Ms(c.midnight));
    EXPECT_EQ(w->to_ms, Ms(c.now));
    EXPECT_EQ(w->from_text, c.from_text);
    EXPECT_EQ(w->to_text, c.to_text);
  }
  // Tokyo's date is a day ahead: the window starts after it ends, and is sent so.
  auto tokyo = history_window(cases[2].now, "Asia/Tokyo");
  // The UTC case also starts after it ends: 03:00 UTC comes before that day's 05:00 UTC midnight.
  EXPECT_GT(tokyo->from_ms, tokyo->to_ms);
  EXPECT_FALSE(history_window(cases[0].now, "Not/AZone").has_value());
}

// TZ belongs to the whole process; each case overwrites it, and it is unset at the end.
TEST(HistoryWindowTest, LocalZoneComesFromTz) {
  struct Case {
    const char* tz;
    const char* want;
  };
  const Case cases[] = {
      {"Europe/Paris", "Europe/Paris"},
      {":Asia/Tokyo", "Asia/Tokyo"},
      {"", "UTC"},
      {"Not/AZone", "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(local_zone_name(), c.want);
  }
  unsetenv("TZ");
  // Without TZ the machine's own zone is used, which differs between hosts, so only non-emptiness
  // is checked.
  EXPECT_FALSE(local_zone_name().empty());
}

// A broker for the probe: the order-history request runs the test's script, which may push
// updates onto the stream as a server answers the request, and returns the request's result.
// The probe calls no other operation.
class HistoryBroker final : public Broker {
 public:
  // Runs inside the request, so anything it sends arrives after the probe's first drain of the
  // queue.
  std::function<Status()> on_history;
  int history_requests = 0;

  // Counts calls, so the failure test can check whether the request was made; with no script the
  // request succeeds.
  Status request_order_history(std::int64_t, std::int64_t) override {
    ++history_requests;
    return on_history ? on_history() : Status{};
  }

  Result<std::string> place_order(const std::string&, const std::string&, const std::string&,
                                  double, std::optional<double>, const std::string&,
                                  const std::optional<std::string>&,
                                  const std::optional<std::string>&) override {
    return Unused();
  }
  Result<std::string> cancel_order(const std::string&, const std::string&) override {
    return Unused();
  }
  Result<std::string> close_position(const std::string&, const std::string&) override {
    return Unused();
  }
  Result<std::vector<SymbolMatch>> search_symbols(const std::string&) override { return Unused(); }
  Result<Instrument> instrument_details(const std::string&) override { return Unused(); }
  Status switch_account(const std::string&) override { return Unused(); }
  Status subscribe_market_data(const std::vector<std::string>&) override { return Unused(); }
  Result<std::vector<Position>> fetch_positions() override { return Unused(); }
  Result<std::vector<Order>> fetch_orders() override { return Unused(); }
  std::string_view broker_name() const override { return "history"; }
  void disconnect() override {}

 private:
  // Each operation that the probe does not use fails with a config error.
  static CoreError Unused() { return config_error("not used by the probe"); }
};

// Order fields that are left empty print as "?" in the handshake listing.
Order SampleOrder(const char* id) {
  Order order;
  order.orderId = id;
  order.instrument = "AAPL";
  order.status = "WORKING";
  return order;
}

StateUpdate OrdersUpdate(std::vector<Order> orders) {
  // Every batch is for account "A1", which shows in the printed header.
  return StateUpdate::Orders{"A1", std::move(orders)};
}

struct ProbeRun {
  int code = -1;
  std::string out;
  std::string err;  // the window line, whose times vary, reads "POST <window>"
};

// The probe over a session whose stream hands back a channel that the test feeds: what is sent
// before Probe() is queued when the stream starts, and the channel stays open until the test
// (or the broker's script) lets go of the sender.
class ProbeHistoryTest : public ::testing::Test {
 protected:
  // The ends are held in optionals so that Close can drop the sender and the stream starter can
  // move the receiver out.
  ProbeHistoryTest() {
    auto [sender, receiver] = make_channel<StateUpdate>();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }

  // On failure ASSERT_TRUE only returns from this helper, not from the test.
  void Send(StateUpdate update) { ASSERT_TRUE(sender_->send(std::move(update))); }
  // With the sender gone, the probe sees the channel end once it is empty and prints "[ws]
  // disconnected".
  void Close() { sender_.reset(); }

  ProbeRun Probe(milliseconds listen_window, std::optional<CoreError> start_error = {}) {
    BrokerSession session;
    // One default order gives the single "? ? chain=?" line in kHandshake.
    session.state.orders = {Order{}};
    session.broker = broker_;
    // The receiver is moved out when the stream starts, so each fixture's channel can be used by
    // one started probe only; when start_error is set nothing is moved.
    session.start_stream = StreamStarter([this, start_error]() -> Result<StreamHandles> {
      if (start_error)
        return *start_error;
      // The thread does nothing; the probe detaches it at once.
      return StreamHandles{std::move(*receiver_), std::thread([] {})};
    });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ProbeRun run;
    run.code = probe_history(std::move(session), listen_window);
    run.out = ::testing::internal::GetCapturedStdout();
    // The from time may be negative, so the pattern allows a minus sign.
    run.err = std::regex_replace(::testing::internal::GetCapturedStderr(),
                                 std::regex("POST /api/orders/historyToOrders from=-?\\d+ to=\\d+ "
                                            "\\(\\d{4}-.* -> \\d{4}-.*\\)\n"),
                                 "POST <window>\n");
    return run;
  }

  // Shared with the session, so the test can still read history_requests after the probe has
  // released its session.
  std::shared_ptr<HistoryBroker> broker_ = std::make_shared<HistoryBroker>();
  std::optional<Sender<StateUpdate>> sender_;
  std::optional<Receiver<StateUpdate>> receiver_;
};

constexpr const char* kHandshake =
    "Orders from WS handshake: 1\n"
    "  [handshake] ? ? chain=?\n";

TEST_F(ProbeHistoryTest, QueuedUpdatesAreDrainedAndOnlyOrdersAreNamed) {
  // Queued before the request: the drain names both ORDERS batches, the empty one too, and skips
  // the metrics and idle updates.
  Send(OrdersUpdate({SampleOrder("1"), SampleOrder("2")}));
  Send(StateUpdate::AccountMetrics{AccountMetrics{}, "A1"});
  Send(StateUpdate::Idle{});
  Send(OrdersUpdate({}));
  // The server answers the request with one batch, then the stream ends.
  broker_->on_history = [this]() -> Status {
    Send(OrdersUpdate({SampleOrder("3")}));
    Close();
    return {};
  };
  auto run = Probe(milliseconds(5000));
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, std::string(kHandshake) +
                         "[pre-POST ws] got 2 orders\n"
                         "[pre-POST ws] got 0 orders\n"
                         "POST <window>\n"
                         "POST sent, listening for WS response...\n"
                         "[ws] disconnected\n");
  EXPECT_EQ(run.out, "=== ORDERS event: account=A1 count=1 ===\n" +
                         write_order_json(SampleOrder("3")).value() +
                         "\n"
                         "Total orders received: 1\n");
}

// The single answer batch is printed under one header, with the count taken from the first part's
// whole length.
TEST_F(ProbeHistoryTest, ABatchInPartsIsPrintedAsOneEvent) {
  // Parts as the push reader sends a long list: the first with the whole length.
  auto parts = [](std::vector<Order> orders, std::size_t per_part) {
    std::vector<StateUpdate> out;
    // Splits the batch into parts of at most per_part orders, and only the first part carries the
    // whole length; 3 orders in parts of 2 give parts of 2 and 1.
    for_each_update_part(OrdersUpdate(std::move(orders)), per_part, [&](StateUpdate part) {
      out.push_back(std::move(part));
      return true;
    });
    return out;
  };
  // Parts drained before the request are named once, with the whole length.
  for (auto& part : parts({SampleOrder("1"), SampleOrder("2"), SampleOrder("3")}, 2))
    Send(std::move(part));
  broker_->on_history = [&, this]() -> Status {
    for (auto& part : parts({SampleOrder("4"), SampleOrder("5"), SampleOrder("6")}, 2))
      Send(std::move(part));
    // A non-order update is named by its variant index.
    Send(StateUpdate::AccountMetrics{AccountMetrics{}, "A1"});
    Close();
    return {};
  };
  auto run = Probe(milliseconds(5000));
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, std::string(kHandshake) +
                         "[pre-POST ws] got 3 orders\n"
                         "POST <window>\n"
                         "POST sent, listening for WS response...\n"
                         "[ws] other event: Discriminant(2)\n"
                         "[ws] disconnected\n");
  std::string out = "=== ORDERS event: account=A1 count=3 ===\n";
  for (const char* id : {"4", "5", "6"})
    out += write_order_json(SampleOrder(id)).value() + "\n";
  EXPECT_EQ(run.out, out + "Total orders received: 3\n");
}

TEST_F(ProbeHistoryTest, ABatchBegunInTheWindowIsPrintedWholePastIt) {
  // A new channel replaces the fixture's, and Close drops the fixture's sender, so only tx feeds
  // the probe.
  auto [tx, rx] = make_update_channel();
  receiver_.emplace(std::move(rx));
  Close();
  std::vector<StateUpdate> parts;
  for_each_update_part(OrdersUpdate({SampleOrder("4"), SampleOrder("5"), SampleOrder("6")}), 1,
                       [&](StateUpdate part) {
                         parts.push_back(std::move(part));
                         return true;
                       });
  // The late thread waits on this before it returns, so tx stays alive and the stream stays open
  // until the probe has returned; no "disconnected" line is expected.
  std::promise<void> probe_done;
  std::thread late;
  // The first part is queued when the window opens; the others come after it has closed, as
  // when printing a long batch takes longer than the window. The stream stays open.
  broker_->on_history = [&]() -> Status {
    EXPECT_TRUE(tx.send(std::move(parts[0])));
    // The later parts arrive 400 ms after the request, well past the 100 ms window but within the
    // 5 s wait for further parts.
    late = std::thread([&, until = std::chrono::steady_clock::now() + milliseconds(400)] {
      std::this_thread::sleep_until(until);
      for (std::size_t i = 1; i < parts.size(); ++i)
        EXPECT_TRUE(tx.send(std::move(parts[i])));
      probe_done.get_future().wait();
    });
    return {};
  };
  auto run = Probe(milliseconds(100));
  probe_done.set_value();
  late.join();
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, std::string(kHandshake) +
                         "POST <window>\n"
                         "POST sent, listening for WS response...\n");
  std::string out = "=== ORDERS event: account=A1 count=3 ===\n";
  for (const char* id : {"4", "5", "6"})
    out += write_order_json(SampleOrder(id)).value() + "\n";
  EXPECT_EQ(run.out, out + "Total orders received: 3\n");
}

TEST_F(ProbeHistoryTest, OnlyEmptyBatchesEndWithTheNoOrdersLine) {
  broker_->on_history = [this]() -> Status {
    // Empty batches still print their headers, but the total stays 0, so the run ends with the
    // no-orders line.
    Send(OrdersUpdate({}));
    Send(OrdersUpdate({}));
    return {};
  };
  // The stream stays open: the listening window ends the run.
  auto run = Probe(milliseconds(1000));
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, std::string(kHandshake) +
                         "POST <window>\n"
                         "POST sent, listening for WS response...\n");
  EXPECT_EQ(run.out,
            "=== ORDERS event: account=A1 count=0 ===\n"
            "=== ORDERS event: account=A1 count=0 ===\n"
            "No ORDERS events received within 10s after POST.\n");
}

TEST_F(ProbeHistoryTest, AStreamThatNeverPausesStillEndsWithTheWindow) {
  auto [tx, rx] = make_update_channel();
  receiver_.emplace(std::move(rx));
  Close();
  // Refills the channel as fast as the probe takes from it, before and after the request, and
  // ends once the probe has let go of the receiving end.
  std::thread producer([sender = std::move(tx)] {
    while (sender.send(StateUpdate::Idle{})) {
    }
  });
  auto run = Probe(milliseconds(300));
  producer.join();
  EXPECT_EQ(run.code, 0);
  // The drain stops after one channel's capacity and the listen loop stops at the deadline, so a
  // flood of Idle updates cannot keep the probe running.
  EXPECT_EQ(run.err, std::string(kHandshake) +
                         "POST <window>\n"
                         "POST sent, listening for WS response...\n");
  EXPECT_EQ(run.out, "No ORDERS events received within 10s after POST.\n");
}

TEST_F(ProbeHistoryTest, AStreamOrRequestFailureEndsWithExitCodeOne) {
  struct Case {
    const char* name;
    std::optional<CoreError> start_error;
    std::optional<CoreError> history_error;
    int history_requests;
    std::string err;
  };
  const Case cases[] = {
      {"stream does not start", config_error("stream refused"), std::nullopt, 0,
       std::string(kHandshake) + "Failed to start WS stream: config error: stream refused\n"},
      {"history request fails", std::nullopt, http_error("HTTP 500 from http://h/x: down"), 1,
       std::string(kHandshake) + "POST <window>\n"
                                 "POST failed: HTTP error: HTTP 500 from http://h/x: down\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new broker for each case starts history_requests at 0; Probe puts the current broker_ into
    // its session.
    broker_ = std::make_shared<HistoryBroker>();
    // Captures the case by reference; the case outlives the probe run that calls this.
    broker_->on_history = [&c]() -> Status {
      if (c.history_error)
        return *c.history_error;
      return {};
    };
    auto run = Probe(milliseconds(5000), c.start_error);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    // A stream that fails to start returns before the request is made, so that case expects 0
    // requests.
    EXPECT_EQ(broker_->history_requests, c.history_requests);
  }
}

}  // namespace
}  // namespace tidedesk::cli
