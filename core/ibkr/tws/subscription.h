#pragma once

// The answer stream of one request or subscription of a TWS client: a queue that the client's
// router fills, bounded by the limits of client_options.h, and the Subscription its owner reads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/base/bounded_queue.h"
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

// The queue behind one Subscription: filled by the router thread, read by its owner. Its items
// are bounded by what they take in memory; the stream ends when its items queue ends.
template <class T>
struct SubscriptionQueue {
  // `what` names the request in error texts; `is_answer` applies the bounds of one answer
  // (rows and bytes in all), which the open-ended streams do not have.
  // `stop_` ends the router's wait for room (the connection is closing).
  explicit SubscriptionQueue(std::string what_ = {}, bool is_answer_ = false,
                             const std::atomic<bool>* stop_ = nullptr)
      : what(std::move(what_)),
        is_answer(is_answer_),
        stop(stop_),
        items(kMaxWaitingBytes, &SubscriptionQueue::record_weight) {}

  // An item weighs its record plus the body bytes it was decoded from.
  static std::size_t record_weight(const T&) { return sizeof(T); }

  const std::string what;
  const bool is_answer;
  const std::atomic<bool>* const stop;
  BoundedQueue<T> items;
  mutable std::mutex mu;          // Orders the end and its error; taken before items' own.
  std::size_t rows = 0;           // Guarded by mu. Messages pushed in all.
  std::size_t bytes = 0;          // Guarded by mu. Their body bytes in all.
  std::optional<TwsError> error;  // Guarded by mu. Set when it ended by an error.

  // Called by the router with the size of the message body the item was decoded from. push
  // after the end is dropped; a push past a bound ends the queue instead. An answer waits for
  // room (the owner's reads, its release and the end of the stream wake it; the connection's
  // close is polled, since it cannot reach every queue); a stream that is not read is ended.
  void push(T item, std::size_t body_bytes = 0) {
    if (items.ended())
      return;
    if (!is_answer) {
      if (items.try_push(std::move(item), body_bytes) == PushStatus::Full)
        end(unread_error(what));
      return;
    }
    std::optional<TwsError> over;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (++rows > kMaxAnswerRows)
        over = too_many_rows_error(what);
      else if ((bytes += body_bytes) > kMaxAnswerBytes)
        over = too_many_bytes_error(what);
    }
    if (over)
      end(std::move(over));
    else
      items.push(std::move(item), body_bytes, stop);
  }
  // Ends the stream; only the first end sets the error.
  void end(std::optional<TwsError> why) {
    std::lock_guard<std::mutex> lock(mu);
    if (items.ended())
      return;
    error = std::move(why);
    items.end();
  }
};
}  // namespace detail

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
    if (!limits_)
      return queue_->items.take().item;
    const auto idle_end = std::chrono::steady_clock::now() + limits_->idle;
    const bool whole_first = deadline_ <= idle_end;
    Taken<T> got = queue_->items.take_until(whole_first ? deadline_ : idle_end);
    if (got.status == TakeStatus::Empty) {
      queue_->end(whole_first ? detail::incomplete_answer_error(queue_->what, limits_->whole)
                              : detail::no_answer_error(queue_->what, limits_->idle));
      return queue_->items.try_take().item;
    }
    if (got.status == TakeStatus::Item && std::chrono::steady_clock::now() >= deadline_)
      queue_->end(detail::incomplete_answer_error(queue_->what, limits_->whole));
    return std::move(got.item);
  }

  // Moves the end of the whole limit earlier, to `deadline` (a request sent again after a reset
  // keeps the limit of its first try).
  void limit_until(std::chrono::steady_clock::time_point deadline) {
    deadline_ = std::min(deadline_, deadline);
  }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // Like next, but waits at most until `deadline`.
  Taken<T> next_until(std::chrono::steady_clock::time_point deadline) {
    return queue_->items.take_until(deadline);
  }

  // Takes the next waiting item without blocking.
  Taken<T> try_next() { return queue_->items.try_take(); }

  // True once the stream has ended (items may still be waiting).
  bool ended() const { return queue_->items.ended(); }

  // Why the stream ended, when it ended by an error (an error message for the request, the
  // connection closed or reset); nullopt while it runs or when it ended at its end marker.
  std::optional<TwsError> error() const {
    std::lock_guard<std::mutex> lock(queue_->mu);
    return queue_->error;
  }

  // The request id the request was sent with (-1 for requests without one).
  int32_t request_id() const { return request_id_; }

 private:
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
