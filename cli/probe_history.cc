#include "cli/probe_history.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <date/tz.h>
#include <fmt/format.h>

#include "core/base/output.h"
#include "core/base/utf8.h"
#include "core/trading/order_json.h"

namespace tidedesk::cli {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const date::time_zone* find_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The sub-second part as ".ddd", ".dddddd" or ".ddddddddd", the fewest digits that show it
// exactly; "" for a whole second.
std::string fraction_text(nanoseconds sub) {
  auto ns = sub.count();
  if (ns == 0)
    return "";
  if (ns % 1000000 == 0)
    return fmt::format(".{:03}", ns / 1000000);
  if (ns % 1000 == 0)
    return fmt::format(".{:06}", ns / 1000);
  return fmt::format(".{:09}", ns);
}

std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<milliseconds>(t).time_since_epoch().count();
}

// How long a later part of an ORDERS batch that is being printed is waited for past the window.
constexpr std::chrono::seconds kBatchPartWait{5};

std::string or_unknown(const std::optional<std::string>& text) {
  return text ? display_text(*text) : "?";
}

// Prints one ORDERS batch, or one part of it (the header only with the first), and returns the
// number of orders printed.
std::size_t print_orders_event(const StateUpdate& update, const StateUpdate::Orders& event) {
  std::string out;
  if (!update.continued) {
    out = fmt::format("=== ORDERS event: account={} count={} ===\n", display_text(event.account_id),
                      update.whole_length.value_or(event.orders.size()));
  }
  for (const Order& order : event.orders) {
    auto json = write_order_json(order);
    out += json.ok() ? json.value() : std::string();
    out += "\n";
  }
  write_stdout(out);
  return event.orders.size();
}

}  // namespace

std::optional<HistoryWindow> history_window(std::chrono::system_clock::time_point now,
                                            std::string_view local_zone) {
  const date::time_zone* local = find_zone(local_zone);
  const date::time_zone* new_york = find_zone("America/New_York");
  if (local == nullptr || new_york == nullptr)
    return std::nullopt;

  auto now_ns = std::chrono::time_point_cast<nanoseconds>(now);
  date::zoned_time<nanoseconds> local_now(local, now_ns);
  auto local_time = local_now.get_local_time();
  date::local_days day = date::floor<date::days>(local_time);

  auto info = new_york->get_info(date::local_seconds(day.time_since_epoch()));
  if (info.result != date::local_info::unique)
    return std::nullopt;
  date::zoned_time<seconds> midnight(new_york, date::local_seconds(day.time_since_epoch()));

  HistoryWindow w;
  w.from_ms = epoch_ms(midnight.get_sys_time());
  w.to_ms = epoch_ms(now);
  w.from_text = date::format("%F %T %Z", midnight);
  auto whole = date::floor<seconds>(local_time);
  w.to_text = date::format("%F %T", whole) + fraction_text(local_time - whole) +
              date::format(" %Ez", local_now);
  return w;
}

std::string local_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':')
      name.remove_prefix(1);
    if (name.empty() || find_zone(name) == nullptr)
      return "UTC";
    return std::string(name);
  }
  try {
    return std::string(date::current_zone()->name());
  } catch (const std::exception&) {
    return "UTC";
  }
}

int probe_history(BrokerSession session, std::chrono::milliseconds listen_window) {
  std::string handshake =
      fmt::format("Orders from WS handshake: {}\n", session.state.orders.size());
  for (const Order& order : session.state.orders) {
    handshake += fmt::format("  [handshake] {} {} chain={}\n", or_unknown(order.instrument),
                             or_unknown(order.status), or_unknown(order.orderChainId));
  }
  write_stderr(handshake);

  auto started = session.start_stream();
  if (!started.ok()) {
    write_stderr(
        fmt::format("Failed to start WS stream: {}\n", display_lines(started.error().message())));
    return 1;
  }
  StreamHandles handles = std::move(started).value();
  // The background thread is never waited for: let it go now, so that no early return can
  // leave a joinable handle behind.
  handles.thread.detach();

  // Only what is queued now: a reader that keeps refilling the channel must not keep the drain
  // going, and more than the capacity cannot have been queued before it started.
  for (std::size_t left = handles.updates.capacity(); left > 0; --left) {
    auto queued = handles.updates.try_recv();
    if (queued.status != TakeStatus::Item)
      break;
    const auto* orders = queued.item->get_if<StateUpdate::Orders>();
    if (orders != nullptr && !queued.item->continued) {
      write_stderr(fmt::format("[pre-POST ws] got {} orders\n",
                               queued.item->whole_length.value_or(orders->orders.size())));
    }
  }

  auto window = history_window(std::chrono::system_clock::now(), local_zone_name());
  if (!window)
    internal_failure("failed to compute midnight ET");
  write_stderr(fmt::format("POST /api/orders/historyToOrders from={} to={} ({} -> {})\n",
                           window->from_ms, window->to_ms, window->from_text, window->to_text));
  if (auto sent = session.broker->request_order_history(window->from_ms, window->to_ms);
      !sent.ok()) {
    write_stderr(fmt::format("POST failed: {}\n", display_lines(sent.error().message())));
    return 1;
  }
  write_stderr("POST sent, listening for WS response...\n");

  auto deadline = std::chrono::steady_clock::now() + listen_window;
  std::size_t total = 0;
  // Whether the first part of the ORDERS batch whose parts arrive now was printed here (and not
  // drained before the request).
  bool batch_printed = false;
  // Orders of the batch being printed that are still to come. A batch that began within the
  // window is printed whole, even when printing its parts takes longer than the window: its
  // parts are queued one after another, so each is waited for briefly past the window.
  std::size_t batch_left = 0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const bool in_window = now < deadline;
    if (!in_window && batch_left == 0)
      break;
    auto next = handles.updates.recv_until(in_window ? deadline : now + kBatchPartWait);
    if (next.status == TakeStatus::Empty) {
      if (in_window)
        continue;
      break;
    }
    if (next.status == TakeStatus::Ended) {
      write_stderr("[ws] disconnected\n");
      break;
    }
    const StateUpdate& update = *next.item;
    if (!in_window && !update.continued)
      break;
    if (const auto* orders = update.get_if<StateUpdate::Orders>()) {
      if (update.continued && !batch_printed)
        continue;
      const std::size_t part = orders->orders.size();
      const std::size_t whole = update.continued ? batch_left : update.whole_length.value_or(part);
      batch_left = whole - std::min(whole, part);
      batch_printed = true;
      total += print_orders_event(update, *orders);
    } else {
      batch_left = 0;
      if (!update.is<StateUpdate::Idle>() && !update.continued)
        write_stderr(fmt::format("[ws] other event: Discriminant({})\n", update.index()));
    }
  }
  write_stdout(total > 0 ? fmt::format("Total orders received: {}\n", total)
                         : std::string("No ORDERS events received within 10s after POST.\n"));

  { Receiver<StateUpdate> released = std::move(handles.updates); }
  session.state = AccountState{};
  session.broker.reset();
  return 0;
}

}  // namespace tidedesk::cli
