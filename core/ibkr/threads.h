#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "core/base/channel.h"
#include "core/ibkr/tws/client.h"
#include "core/trading/state.h"

namespace tidedesk::ibkr {

class IbkrBroker;

// The background threads that follow TWS after the connect. The position poller is started by
// the session's stream starter; it starts the order-stream and P&L threads first. All three are
// detached and end on their own: on the shutdown flag (poller, order stream), on an empty client
// slot (poller, P&L), at the end of their subscription (P&L), or when a send fails because the
// receiving end is gone. A send that waits for room on the full update channel also gives up on
// the shutdown flag. Each writes its exit line to standard error. No thread holds a lock of
// the broker record while it runs a request or sends.

// The pauses of the threads. The defaults are the product's (ten 1 s sleeps per poll, 100 ms
// idle sleep); tests shorten them, or put in a sleep they can watch and end.
struct StreamTimings {
  std::chrono::milliseconds poll_sleep{1000};
  int poll_sleeps = 10;
  std::chrono::milliseconds order_idle_sleep{100};
  // Called for every pause with its length; empty means std::this_thread::sleep_for. It is
  // called from the threads, so it must be safe to call from several at once.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The timings the threads use now, read when a thread starts: the defaults unless a test in the
// same process set others. The program itself never changes them.
StreamTimings stream_timings();
void set_stream_timings(const StreamTimings& timings);

// What the stream starter hands to the position poller.
struct StreamParts {
  tws::Subscription<tws::OrderEvent> order_updates;
  tws::Subscription<tws::Pnl> pnl;
  std::shared_ptr<IbkrBroker> broker;
  std::shared_ptr<std::atomic<bool>> shutdown;
};

// Thread body of the position poller: starts the other two threads, then every poll interval
// sends the positions of the selected account as one Positions update (an empty list too).
void run_position_poller(Sender<StateUpdate> updates, StreamParts parts);

// Thread body of the order stream: runs run_order_stream, then writes its exit line.
void order_stream_thread(tws::Subscription<tws::OrderEvent> order_updates,
                         std::shared_ptr<IbkrBroker> broker, Sender<StateUpdate> updates,
                         std::shared_ptr<std::atomic<bool>> shutdown);

// Reads the order-update subscription without blocking (sleeping the idle sleep of `timings`
// when nothing waits) and sends one Orders update with one order per open-order event, and per
// order-status event whose open order is known. Returns on the shutdown flag or a failed send.
void run_order_stream(tws::Subscription<tws::OrderEvent>& order_updates, const IbkrBroker& broker,
                      const Sender<StateUpdate>& updates, const std::atomic<bool>& shutdown,
                      const StreamTimings& timings);

// Thread body of the P&L thread: for every P&L update, one account summary of the account
// selected at its start, merged into one AccountMetrics update.
void run_pnl_stream(tws::Subscription<tws::Pnl> pnl, std::shared_ptr<IbkrBroker> broker,
                    Sender<StateUpdate> updates);

// The Orders update's order for one order event, by the two maps of the order stream: the last
// status and the last open order per order id. An open order gives its order (with the status
// remembered for its id); a status gives one only when the open order of its id is known;
// executions, commission reports and notices give none.
class OrderEventBook {
 public:
  std::optional<Order> apply(tws::OrderEvent event);

 private:
  std::map<int32_t, tws::OrderStatus> statuses_;
  std::map<int32_t, tws::OpenOrder> open_orders_;
};

// The metrics of one P&L update: the summary's figures (or none), with openPl the unrealized
// P&L (absent below server version 129), dayClosedPl the realized P&L (0.0 below 135), dayNetPl
// the daily P&L, and settledFunds and dayOpenPl absent.
AccountMetrics pnl_metrics(const std::optional<AccountMetrics>& summary, const tws::Pnl& pnl,
                           int server_version);

// Starts a thread that runs `body` (an internal failure ends only that thread). A thread that
// cannot be started is an internal failure: "failed to spawn thread: ...".
std::thread spawn_thread(std::function<void()> body);

}  // namespace tidedesk::ibkr
