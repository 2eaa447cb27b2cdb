#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "core/base/bounded_queue.h"

namespace tidedesk {

template <class T>
class Sender;
template <class T>
class Receiver;

// The capacity of a channel whose sends never wait.
inline constexpr std::size_t kUnboundedChannel = kUnboundedQueue;

namespace channel_detail {

template <class T>
struct Shared {
  Shared(std::size_t limit, std::size_t (*weigh)(const T&)) : queue(limit, weigh) {}

  // Ended when the last sender goes, closed when the receiver goes.
  BoundedQueue<T> queue;
  std::atomic<int> senders{0};
};

}  // namespace channel_detail

// A sending end of a FIFO channel. Copies are further sending ends; any thread may send. On a
// bounded channel a send waits while the queue is full, so a fast producer is held back instead
// of queueing without limit; every send fails once the receiving end has been released.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) { attach(); }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the value, waiting while the queue is full; false (and the value dropped) when the
  // receiver is gone.
  bool send(T value) const { return send_unless(std::move(value), nullptr); }

  // The same, but a wait for room also ends (false, the value dropped) once `stop` is set.
  bool send(T value, const std::atomic<bool>& stop) const {
    return send_unless(std::move(value), &stop);
  }

  // True while the receiving end exists.
  bool receiver_alive() const { return !shared_->queue.closed(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity,
                                                        std::size_t (*weigh)(const U&));

  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {
    attach();
  }
  bool send_unless(T value, const std::atomic<bool>* stop) const {
    return shared_->queue.push(std::move(value), 0, stop) == PushStatus::Queued;
  }
  void attach() { ++shared_->senders; }
  void detach() {
    if (shared_ && --shared_->senders == 0)
      shared_->queue.end();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// The one receiving end. Used by one thread; releasing it makes every later send fail.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    release();
    shared_ = std::move(other.shared_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Takes the oldest value without waiting; Ended once every sender is gone and all is taken.
  Taken<T> try_recv() { return shared_->queue.try_take(); }

  // Waits at most `timeout` for a value.
  template <class Rep, class Period>
  Taken<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  Taken<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    return shared_->queue.take_until(deadline);
  }

  // The capacity the channel was made with (in weight; the most values it can hold).
  std::size_t capacity() const { return shared_->queue.capacity(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity,
                                                        std::size_t (*weigh)(const U&));

  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {}

  void release() {
    if (!shared_)
      return;
    shared_->queue.close();
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// A new channel: one sending end (copy it for more) and the receiving end. A send waits while
// the queued values and its own together would weigh more than `capacity`; each value weighs
// `weigh(value)`, or 1 without `weigh`.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = kUnboundedChannel,
                                               std::size_t (*weigh)(const T&) = nullptr) {
  auto shared = std::make_shared<channel_detail::Shared<T>>(capacity, weigh);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tidedesk
