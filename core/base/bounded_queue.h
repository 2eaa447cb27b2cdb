#pragma once

// A FIFO queue between threads, bounded by what its items weigh: a push waits while the queue
// is full, so a fast producer is held back instead of queueing without limit. The update
// channel, the TWS reader's events and the TWS answer streams are all built on it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace tidedesk {

// What an attempt to take an item found.
enum class TakeStatus {
  Item,   // an item was taken
  Empty,  // nothing queued (yet), or nothing arrived in time
  Ended,  // the queue has ended and nothing is left to take
};

template <class T>
struct Taken {
  TakeStatus status = TakeStatus::Empty;
  std::optional<T> item;  // set only with TakeStatus::Item
};

// What a push did with its item.
enum class PushStatus {
  Queued,   // the item is in the queue
  Full,     // not queued: the queue was full (try_push) or the stop flag was set while waiting
  Refused,  // not queued: the queue has ended or was closed
};

// The capacity of a queue whose pushes never wait.
inline constexpr std::size_t kUnboundedQueue = std::numeric_limits<std::size_t>::max();

// How often a push that waits for room looks at its stop flag, which nothing signals.
inline constexpr std::chrono::milliseconds kPushStopCheck{50};

// Each item weighs `weigh(item)` (1 without `weigh`) plus the extra weight its push names; a
// push waits while the queued items and its own together would weigh more than the capacity.
// An item heavier than the whole capacity still goes once the queue is empty.
//
// end() is the producers' side: later pushes are refused, and takers get what is queued, then
// Ended. close() is the consumer's side: later pushes are refused, waiting pushes wake, and
// what is queued is dropped.
template <class T>
class BoundedQueue {
 public:
  using Weigh = std::size_t (*)(const T&);

  explicit BoundedQueue(std::size_t capacity = kUnboundedQueue, Weigh weigh = nullptr)
      : capacity_(capacity), weigh_(weigh) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues the item, waiting while the queue is full. With `stop`, the wait is given up (Full)
  // once the flag is set; it is polled, since nothing signals it.
  PushStatus push(T item, std::size_t extra_weight = 0, const std::atomic<bool>* stop = nullptr) {
    const std::size_t weight = weight_of(item) + extra_weight;
    {
      std::unique_lock<std::mutex> lock(mu_);
      auto can_go = [&] { return !open_locked() || fits_locked(weight); };
      while (!can_go()) {
        if (stop == nullptr) {
          room_.wait(lock, can_go);
        } else if (stop->load()) {
          return PushStatus::Full;
        } else {
          room_.wait_for(lock, kPushStopCheck, can_go);
        }
      }
      if (!open_locked())
        return PushStatus::Refused;
      queue_locked(std::move(item), weight);
    }
    ready_.notify_all();
    return PushStatus::Queued;
  }

  // Queues the item only if it fits now.
  PushStatus try_push(T item, std::size_t extra_weight = 0) {
    const std::size_t weight = weight_of(item) + extra_weight;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!open_locked())
        return PushStatus::Refused;
      if (!fits_locked(weight))
        return PushStatus::Full;
      queue_locked(std::move(item), weight);
    }
    ready_.notify_all();
    return PushStatus::Queued;
  }

  // Takes the oldest item without waiting.
  Taken<T> try_take() {
    std::lock_guard<std::mutex> lock(mu_);
    return take_locked();
  }

  // Waits for an item or the end, however long.
  Taken<T> take() {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [&] { return !items_.empty() || ended_; });
    return take_locked();
  }

  // Waits at most until `deadline` for an item or the end.
  Taken<T> take_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait_until(lock, deadline, [&] { return !items_.empty() || ended_; });
    return take_locked();
  }

  // No more items will come; true when this call ended it (false when it had ended before).
  bool end() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ended_)
        return false;
      ended_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    return true;
  }

  // Nobody takes items any more: drops what is queued and refuses every later push.
  void close() {
    std::deque<std::pair<T, std::size_t>> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      dropped.swap(items_);
      weight_ = 0;
    }
    room_.notify_all();
  }

  bool ended() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t weight_of(const T& item) const { return weigh_ == nullptr ? 1 : weigh_(item); }
  bool open_locked() const { return !ended_ && !closed_; }
  bool fits_locked(std::size_t weight) const {
    return items_.empty() || (weight_ <= capacity_ && weight <= capacity_ - weight_);
  }
  void queue_locked(T item, std::size_t weight) {
    items_.emplace_back(std::move(item), weight);
    weight_ += weight;
  }
  Taken<T> take_locked() {
    if (items_.empty())
      return {ended_ ? TakeStatus::Ended : TakeStatus::Empty, std::nullopt};
    Taken<T> taken{TakeStatus::Item, std::move(items_.front().first)};
    weight_ -= items_.front().second;
    items_.pop_front();
    room_.notify_all();
    return taken;
  }

  const std::size_t capacity_;
  const Weigh weigh_;  // nullptr: every item weighs 1
  mutable std::mutex mu_;
  std::condition_variable ready_;                // an item queued, or the end
  std::condition_variable room_;                 // an item taken, the end, or closed
  std::deque<std::pair<T, std::size_t>> items_;  // Guarded by mu_. Each with its weight.
  std::size_t weight_ = 0;                       // Guarded by mu_. Sum of the weights.
  bool ended_ = false;                           // Guarded by mu_.
  bool closed_ = false;                          // Guarded by mu_.
};

}  // namespace tidedesk
