#pragma once

// The answer stream of one request or subscription of a TWS client: a queue that the client's
// router fills, bounded by the limits of client_options.h, and the Subscription its owner reads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/ibkr/tws/client_options.h"
#include "core/ibkr/tws/codec.h"
#include "core/ibkr/tws/messages.h"

namespace tidedesk::ibkr::tws {

// An event of the order-update subscription (and of the open-orders and cancel-order streams).
using OrderEvent = std::variant<OpenOrder, OrderStatus, ExecutionData, CommissionReport, Notice>;

namespace detail {

// The texts of the bounded waits and sizes; `what` names the request or stream, such as
// "positions" (for "the positions request") or "P&L" (for "the P&L stream").
TwsError no_answer_error(std::string_view what, std::chrono::milliseconds idle_limit);
TwsError incomplete_answer_error(std::string_view what, std::chrono::milliseconds whole_limit);
TwsError too_many_rows_error(std::string_view what);
TwsError too_many_bytes_error(std::string_view what);
TwsError unread_error(std::string_view what);

// The queue behind one Subscription: filled by the router thread, read by its owner.
template <class T>
struct SubscriptionQueue {
  // `what` names the request in error texts; `is_answer` applies the bounds of one answer
  // (rows and bytes in all), which the open-ended streams do not have.
  // `stop_` ends the router's wait for room (the connection is closing).
  explicit SubscriptionQueue(std::string what_ = {}, bool is_answer_ = false,
                             const std::atomic<bool>* stop_ = nullptr)
      : what(std::move(what_)), is_answer(is_answer_), stop(stop_) {}

  const std::string what;
  const bool is_answer;
  const std::atomic<bool>* const stop;
  std::mutex mu;
  std::condition_variable ready;
  std::condition_variable room;
  std::deque<std::pair<T, std::size_t>> items;  // Guarded by mu. Each with its cost.
  std::size_t waiting_cost = 0;                 // Guarded by mu. Sum of the costs in items.
  std::size_t rows = 0;                         // Guarded by mu. Messages pushed in all.
  std::size_t bytes = 0;                        // Guarded by mu. Their body bytes in all.
  bool ended = false;                           // Guarded by mu.
  std::optional<TwsError> error;                // Guarded by mu. Set when it ended by an error.

  // Called by the router with the size of the message body the item was decoded from. push
  // after the end is dropped; a push past a bound ends the queue instead.
  void push(T item, std::size_t body_bytes = 0) {
    {
      std::unique_lock<std::mutex> lock(mu);
      if (ended)
        return;
      const std::size_t cost = sizeof(T) + body_bytes;
      auto full = [&] { return !items.empty() && waiting_cost + cost > kMaxWaitingBytes; };
      if (is_answer && ++rows > kMaxAnswerRows) {
        end_locked(too_many_rows_error(what));
      } else if (is_answer && (bytes += body_bytes) > kMaxAnswerBytes) {
        end_locked(too_many_bytes_error(what));
      } else if (!is_answer && full()) {
        end_locked(unread_error(what));
      } else {
        // The owner's reads, its release and the end of the stream all wake this wait; the
        // connection's close is polled, since it cannot reach every queue.
        while (full() && !ended && !(stop && stop->load()))
          room.wait_for(lock, std::chrono::milliseconds(50));
        if (ended || full())
          return;
        items.emplace_back(std::move(item), cost);
        waiting_cost += cost;
      }
    }
    ready.notify_all();
  }
  void end(std::optional<TwsError> why) {
    {
      std::lock_guard<std::mutex> lock(mu);
      end_locked(std::move(why));
    }
    ready.notify_all();
  }
  void end_locked(std::optional<TwsError> why) {
    if (ended)
      return;
    ended = true;
    error = std::move(why);
    room.notify_all();
  }
};
}  // namespace detail

// What a non-blocking or bounded read found.
enum class ReadStatus {
  Item,   // an item was taken
  Empty,  // nothing waiting (yet)
  Ended,  // the subscription has ended and nothing is left to read
};

template <class T>
struct ReadResult {
  ReadStatus status = ReadStatus::Empty;
  std::optional<T> item;  // set only with ReadStatus::Item
};

// The time limits of one request's answer: the longest wait for each message, and the longest
// time for the whole answer from the request on.
struct AnswerLimits {
  std::chrono::milliseconds idle;
  std::chrono::milliseconds whole;
};

// The answer stream of one request. Items are queued from the moment the request is sent until
// the stream ends: at the request's end marker (account-summary end, position end, open-order
// end, ...), at an error for the request, or when the connection ends. Items queued before the
// end stay readable after it. Move-only; one reader at a time. Releasing it sends the request's
// cancel message (if the request has one and the connection is still open).
template <class T>
class Subscription {
 public:
  // With `limits`, next() ends the stream with a NoAnswer error when no item arrives within
  // their idle limit, or when the stream has not ended by their whole limit from now; without,
  // next() waits as long as the stream runs.
  Subscription(std::shared_ptr<detail::SubscriptionQueue<T>> queue, int32_t request_id,
               std::function<void()> on_release, std::optional<AnswerLimits> limits = std::nullopt)
      : queue_(std::move(queue)),
        request_id_(request_id),
        on_release_(std::move(on_release)),
        limits_(limits),
        deadline_(std::chrono::steady_clock::now() +
                  (limits ? limits->whole : std::chrono::milliseconds{})) {}
  Subscription(Subscription&& other) noexcept
      : queue_(std::move(other.queue_)),
        request_id_(other.request_id_),
        on_release_(std::move(other.on_release_)),
        limits_(other.limits_),
        deadline_(other.deadline_) {
    other.on_release_ = nullptr;
  }
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      release();
      queue_ = std::move(other.queue_);
      request_id_ = other.request_id_;
      on_release_ = std::move(other.on_release_);
      limits_ = other.limits_;
      deadline_ = other.deadline_;
      other.on_release_ = nullptr;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { release(); }

  // Blocks until the next item, or returns nullopt once the stream has ended and is drained.
  // With limits, a wait that outlasts the idle limit, or a stream still running at the whole
  // limit, ends the stream with a NoAnswer error (items already queued stay readable).
  std::optional<T> next() {
    std::unique_lock<std::mutex> lock(queue_->mu);
    auto waiting = [&] { return !queue_->items.empty() || queue_->ended; };
    if (!limits_) {
      queue_->ready.wait(lock, waiting);
      return take_locked().item;
    }
    const auto idle_end = std::chrono::steady_clock::now() + limits_->idle;
    const bool whole_first = deadline_ <= idle_end;
    if (!queue_->ready.wait_until(lock, whole_first ? deadline_ : idle_end, waiting)) {
      queue_->end_locked(whole_first ? detail::incomplete_answer_error(queue_->what, limits_->whole)
                                     : detail::no_answer_error(queue_->what, limits_->idle));
    } else if (!queue_->ended && std::chrono::steady_clock::now() >= deadline_) {
      queue_->end_locked(detail::incomplete_answer_error(queue_->what, limits_->whole));
    }
    return take_locked().item;
  }

  // Moves the end of the whole limit earlier, to `deadline` (a request sent again after a reset
  // keeps the limit of its first try).
  void limit_until(std::chrono::steady_clock::time_point deadline) {
    deadline_ = std::min(deadline_, deadline);
  }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // Like next, but waits at most until `deadline`.
  ReadResult<T> next_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(queue_->mu);
    queue_->ready.wait_until(lock, deadline,
                             [&] { return !queue_->items.empty() || queue_->ended; });
    return take_locked();
  }

  // Takes the next waiting item without blocking.
  ReadResult<T> try_next() {
    std::lock_guard<std::mutex> lock(queue_->mu);
    return take_locked();
  }

  // True once the stream has ended (items may still be waiting).
  bool ended() const {
    std::lock_guard<std::mutex> lock(queue_->mu);
    return queue_->ended;
  }

  // Why the stream ended, when it ended by an error (an error message for the request, the
  // connection closed or reset); nullopt while it runs or when it ended at its end marker.
  std::optional<TwsError> error() const {
    std::lock_guard<std::mutex> lock(queue_->mu);
    return queue_->error;
  }

  // The request id the request was sent with (-1 for requests without one).
  int32_t request_id() const { return request_id_; }

 private:
  ReadResult<T> take_locked() {
    if (!queue_->items.empty()) {
      ReadResult<T> r{ReadStatus::Item, std::move(queue_->items.front().first)};
      queue_->waiting_cost -= queue_->items.front().second;
      queue_->items.pop_front();
      queue_->room.notify_all();
      return r;
    }
    return {queue_->ended ? ReadStatus::Ended : ReadStatus::Empty, std::nullopt};
  }
  void release() {
    // Ended first, so that a router waiting for room in it moves on.
    if (queue_ && on_release_)
      queue_->end(std::nullopt);
    if (on_release_) {
      auto fn = std::move(on_release_);
      on_release_ = nullptr;
      fn();
    }
  }

  std::shared_ptr<detail::SubscriptionQueue<T>> queue_;
  int32_t request_id_ = -1;
  std::function<void()> on_release_;
  std::optional<AnswerLimits> limits_;
  std::chrono::steady_clock::time_point deadline_;  // Of the whole answer; with limits_ only.
};

}  // namespace tidedesk::ibkr::tws
