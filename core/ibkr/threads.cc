/*
 * Runs the background work that follows a TWS connection after connect. The position poller starts
 * an order-stream thread and a P&L thread, all detached, and then polls positions itself. Each
 * thread turns what it reads into StateUpdate values and sends them on one shared channel. The
 * order stream keeps an OrderEventBook that pairs statuses with open orders by id. The P&L thread
 * merges each P&L update with a fresh account summary through pnl_metrics. Every thread reads the
 * process-wide StreamTimings once, when it starts.
 */
#include "core/ibkr/threads.h"

#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/base/debug.h"
#include "core/base/output.h"
#include "core/ibkr/ibkr_broker.h"
#include "core/ibkr/mapping.h"

namespace tidedesk::ibkr {
namespace {

// Threads take a copy of the timings under this lock, so a test that changes them later affects
// only threads started afterwards.
std::mutex timings_mu;
StreamTimings timings_set;  // Guarded by timings_mu.

void pause(const StreamTimings& timings, std::chrono::milliseconds duration) {
  if (timings.sleep)
    timings.sleep(duration);
  else
    std::this_thread::sleep_for(duration);
}

StateUpdate positions_update(std::string account_id, std::vector<Position> positions) {
  return StateUpdate::Positions{std::move(account_id), std::move(positions)};
}

// Each Orders update carries exactly one order.
StateUpdate orders_update(std::string account_id, Order order) {
  std::vector<Order> orders;
  orders.push_back(std::move(order));
  return StateUpdate::Orders{std::move(account_id), std::move(orders)};
}

StateUpdate metrics_update(AccountMetrics metrics, std::string account_id) {
  return StateUpdate::AccountMetrics{std::move(metrics), std::move(account_id)};
}

}  // namespace

StreamTimings stream_timings() {
  std::lock_guard<std::mutex> lock(timings_mu);
  return timings_set;
}

void set_stream_timings(const StreamTimings& timings) {
  std::lock_guard<std::mutex> lock(timings_mu);
  timings_set = timings;
}

std::thread spawn_thread(std::function<void()> body) {
  try {
    return std::thread([body = std::move(body)] { run_thread_body(body); });
  } catch (const std::system_error& e) {
    internal_failure(fmt::format("failed to spawn thread: {}", e.what()));
  }
}

// The status is stored even when its open order is still unknown, so a later open order for the
// same id picks it up. std::map keeps `stored` valid across the later find.
std::optional<Order> OrderEventBook::apply(tws::OrderEvent event) {
  if (auto* status = std::get_if<tws::OrderStatus>(&event)) {
    const int32_t id = status->order_id;
    auto& stored = statuses_.insert_or_assign(id, std::move(*status)).first->second;
    auto open = open_orders_.find(id);
    if (open == open_orders_.end())
      return std::nullopt;
    return order_from_ib(open->second, &stored);
  }
  if (auto* open = std::get_if<tws::OpenOrder>(&event)) {
    const int32_t id = open->order_id;
    auto& stored = open_orders_.insert_or_assign(id, std::move(*open)).first->second;
    auto status = statuses_.find(id);
    return order_from_ib(stored, status == statuses_.end() ? nullptr : &status->second);
  }
  // Any other event kind yields no order.
  return std::nullopt;
}

// Keeps every summary field and then overwrites the P&L fields. A server at or above
// kUnrealizedPnl but below kRealizedPnl gets openPl from the update and a dayClosedPl of 0.0. A
// missing realized P&L also gives 0.0.
AccountMetrics pnl_metrics(const std::optional<AccountMetrics>& summary, const tws::Pnl& pnl,
                           int server_version) {
  AccountMetrics metrics = summary.value_or(AccountMetrics{});
  metrics.openPl = server_version >= tws::sv::kUnrealizedPnl ? pnl.unrealized_pnl : std::nullopt;
  metrics.settledFunds = std::nullopt;
  metrics.dayClosedPl =
      server_version >= tws::sv::kRealizedPnl ? pnl.realized_pnl.value_or(0.0) : 0.0;
  metrics.dayNetPl = pnl.daily_pnl;
  metrics.dayOpenPl = std::nullopt;
  return metrics;
}

void run_position_poller(Sender<StateUpdate> updates, StreamParts parts) {
  const StreamTimings timings = stream_timings();
  // The subscriptions are held through shared_ptr so the lambda stays copyable, as std::function
  // requires, without copying a subscription.
  spawn_thread([order_updates = std::make_shared<tws::Subscription<tws::OrderEvent>>(
                    std::move(parts.order_updates)),
                broker = parts.broker, updates, shutdown = parts.shutdown]() mutable {
    order_stream_thread(std::move(*order_updates), std::move(broker), std::move(updates),
                        std::move(shutdown));
  }).detach();
  spawn_thread([pnl = std::make_shared<tws::Subscription<tws::Pnl>>(std::move(parts.pnl)),
                broker = parts.broker, updates]() mutable {
    run_pnl_stream(std::move(*pnl), std::move(broker), std::move(updates));
  }).detach();

  for (;;) {
    bool stop = false;
    // The flag is checked before every short sleep, so a shutdown ends the poller within one
    // sleep. With the defaults of ten 1 s sleeps, a poll happens about every 10 s.
    for (int i = 0; i < timings.poll_sleeps && !stop; ++i) {
      if (parts.shutdown->load()) {
        stop = true;
      } else {
        pause(timings, timings.poll_sleep);
      }
    }
    if (stop)
      break;
    auto client = parts.broker->client();
    // An empty client slot ends the poller.
    if (!client.ok())
      break;
    std::string account_id = parts.broker->account_id();
    auto positions = request_positions(*client.value(), account_id);
    // An answer that stopped or overflowed is not the account's positions: no update this
    // round, rather than an empty or cut list.
    if (!positions.ok()) {
      write_diagnostic_line(
          fmt::format("[ibkr] failed to fetch positions: {}", positions.error().text));
      // Goes straight to the next round's sleeps.
      continue;
    }
    // A failed send means the receiver is gone or the flag was set while waiting for room.
    if (!updates.send(positions_update(std::move(account_id), std::move(positions).value()),
                      *parts.shutdown))
      break;
  }
  write_diagnostic_line("[ibkr] position polling thread exited");
}

void order_stream_thread(tws::Subscription<tws::OrderEvent> order_updates,
                         std::shared_ptr<IbkrBroker> broker, Sender<StateUpdate> updates,
                         std::shared_ptr<std::atomic<bool>> shutdown) {
  {
    // The subscription is released before the exit line is written.
    tws::Subscription<tws::OrderEvent> owned = std::move(order_updates);
    run_order_stream(owned, *broker, updates, *shutdown, stream_timings());
  }
  write_diagnostic_line("[ibkr] order stream thread exited");
}

void run_order_stream(tws::Subscription<tws::OrderEvent>& order_updates, const IbkrBroker& broker,
                      const Sender<StateUpdate>& updates, const std::atomic<bool>& shutdown,
                      const StreamTimings& timings) {
  OrderEventBook book;
  while (!shutdown.load()) {
    // An ended subscription (the connection gone) reads like an empty one: this thread keeps
    // watching the flag and its receiver, not the connection.
    auto next = order_updates.try_next();
    // Both an empty and an ended subscription lead to the idle pause.
    if (next.status != TakeStatus::Item) {
      pause(timings, timings.order_idle_sleep);
      continue;
    }
    // The account is read for each event, so a switch of account shows in the next update.
    std::string account_id = broker.account_id();
    std::optional<Order> order = book.apply(std::move(*next.item));
    if (!order)
      continue;
    if (!updates.send(orders_update(std::move(account_id), std::move(*order)), shutdown))
      return;
  }
}

void run_pnl_stream(tws::Subscription<tws::Pnl> pnl, std::shared_ptr<IbkrBroker> broker,
                    Sender<StateUpdate> updates) {
  {
    // Read once: every metrics update keeps the account selected when this thread started.
    const std::string account_id = broker->account_id();
    tws::Subscription<tws::Pnl> owned = std::move(pnl);
    // Blocks until an update arrives, and stops when the subscription ends.
    while (auto update = owned.next()) {
      auto client = broker->client();
      if (!client.ok())
        break;
      auto summary = request_account_summary(*client.value(), account_id);
      // Without its summary the update would blank the account's figures: skip this one.
      if (!summary.ok()) {
        write_diagnostic_line(
            fmt::format("[ibkr] failed to fetch account summary: {}", summary.error().text));
        continue;
      }
      AccountMetrics metrics =
          pnl_metrics(summary.value(), *update, client.value()->server_version());
      // The client handle is let go before the send, which may wait for room on the channel.
      client.value().reset();
      if (!updates.send(metrics_update(std::move(metrics), account_id), *broker->shutdown()))
        break;
    }
    // Leaving this scope releases the subscription, which cancels the P&L request.
  }
  write_diagnostic_line("[ibkr] P&L stream thread exited");
}

}  // namespace tidedesk::ibkr
