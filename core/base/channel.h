#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tidedesk {

// What a receive attempt found.
enum class RecvStatus {
  Value,   // a value was taken
  Empty,   // nothing queued (try_recv) or nothing arrived in time (recv_for)
  Closed,  // every sending end is gone and the queue is empty
};

template <class T>
struct Received {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;  // set only with RecvStatus::Value
};

template <class T>
class Sender;
template <class T>
class Receiver;

// The capacity of a channel whose sends never wait.
inline constexpr std::size_t kUnboundedChannel = std::numeric_limits<std::size_t>::max();

// How often a send that waits for room looks at its stop flag, which nothing signals.
inline constexpr std::chrono::milliseconds kSendStopCheck{50};

namespace channel_detail {

template <class T>
struct Shared {
  Shared(std::size_t limit, std::size_t (*weigh_fn)(const T&)) : capacity(limit), weigh(weigh_fn) {}

  std::size_t weight_of(const T& value) const { return weigh == nullptr ? 1 : weigh(value); }

  const std::size_t capacity;
  std::size_t (*const weigh)(const T&);  // nullptr: every value weighs 1
  std::size_t weight = 0;                // of the queued values; guarded by mu
  std::mutex mu;
  std::condition_variable ready;  // a value queued, or the last sender gone
  std::condition_variable room;   // a value taken, or the receiver gone
  std::deque<T> queue;            // Guarded by mu.
  int senders = 0;                // Guarded by mu.
  bool receiver = true;           // Guarded by mu.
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
  bool receiver_alive() const {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->receiver;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity,
                                                        std::size_t (*weigh)(const U&));

  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {
    attach();
  }
  bool send_unless(T value, const std::atomic<bool>* stop) const {
    const std::size_t weight = shared_->weight_of(value);
    {
      std::unique_lock<std::mutex> lock(shared_->mu);
      // A value heavier than the whole capacity still goes once the queue is empty.
      auto can_go = [&] {
        return !shared_->receiver || shared_->queue.empty() ||
               weight <= shared_->capacity - std::min(shared_->weight, shared_->capacity);
      };
      while (!can_go()) {
        if (stop == nullptr) {
          shared_->room.wait(lock, can_go);
        } else if (stop->load()) {
          return false;
        } else {
          shared_->room.wait_for(lock, kSendStopCheck, can_go);
        }
      }
      if (!shared_->receiver)
        return false;
      shared_->queue.push_back(std::move(value));
      shared_->weight += weight;
    }
    shared_->ready.notify_one();
    return true;
  }
  void attach() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    ++shared_->senders;
  }
  void detach() {
    if (!shared_)
      return;
    bool last;
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      last = --shared_->senders == 0;
    }
    if (last)
      shared_->ready.notify_all();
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

  // Takes the oldest value without waiting.
  Received<T> try_recv() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return take_locked();
  }

  // Waits at most `timeout` for a value.
  template <class Rep, class Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  Received<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(shared_->mu);
    shared_->ready.wait_until(lock, deadline,
                              [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    return take_locked();
  }

  // The capacity the channel was made with (in weight; the most values it can hold).
  std::size_t capacity() const { return shared_->capacity; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity,
                                                        std::size_t (*weigh)(const U&));

  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {}

  Received<T> take_locked() {
    if (!shared_->queue.empty()) {
      shared_->weight -= std::min(shared_->weight, shared_->weight_of(shared_->queue.front()));
      Received<T> r{RecvStatus::Value, std::move(shared_->queue.front())};
      shared_->queue.pop_front();
      shared_->room.notify_all();
      return r;
    }
    return {shared_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
  }

  void release() {
    if (!shared_)
      return;
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      shared_->receiver = false;
      dropped.swap(shared_->queue);
    }
    shared_->room.notify_all();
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
