#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tidedesk {

// What a receive attempt found.
enum class RecvStatus {
  Value,     // a value was taken
  Empty,     // nothing queued (try_recv) or nothing arrived in time (recv_for)
  Closed,    // every sending end is gone and the queue is empty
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

namespace channel_detail {

template <class T>
struct Shared {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> queue;    // Guarded by mu.
  int senders = 0;        // Guarded by mu.
  bool receiver = true;   // Guarded by mu.
};

}  // namespace channel_detail

// A sending end of an unbounded FIFO channel. Copies are further sending ends; any thread may
// send. send never blocks and fails once the receiving end has been released.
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

  // Queues the value; false (and the value dropped) when the receiver is gone.
  bool send(T value) const {
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      if (!shared_->receiver) return false;
      shared_->queue.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    return true;
  }

  // True while the receiving end exists.
  bool receiver_alive() const {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->receiver;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {
    attach();
  }
  void attach() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    ++shared_->senders;
  }
  void detach() {
    if (!shared_) return;
    bool last;
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      last = --shared_->senders == 0;
    }
    if (last) shared_->ready.notify_all();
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
    shared_->ready.wait_until(lock, deadline, [&] {
      return !shared_->queue.empty() || shared_->senders == 0;
    });
    return take_locked();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {}

  Received<T> take_locked() {
    if (!shared_->queue.empty()) {
      Received<T> r{RecvStatus::Value, std::move(shared_->queue.front())};
      shared_->queue.pop_front();
      return r;
    }
    return {shared_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
  }

  void release() {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      shared_->receiver = false;
      dropped.swap(shared_->queue);
    }
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// A new channel: one sending end (copy it for more) and the receiving end.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tidedesk
