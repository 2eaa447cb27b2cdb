/*
 * Tests the channel's guarantees: per-sender order under concurrent producers, Closed only after
 * the queue drains, failing sends once the receiver is gone, and prompt wake-up of a waiting
 * receiver when the last sender leaves.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace tidedesk {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, ConcurrentProducersLoseAndReorderNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread holds its own copy of tx, so the channel closes only after every producer has
    // finished.
    producers.emplace_back([p, sender = tx] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(sender.send({p, i}));
    });
  }
  { auto drop = std::move(tx); }

  // With tx dropped above, the producers' copies are the only senders left. next[p] is the index
  // expected next from producer p; only per-producer order is checked, since producers interleave
  // freely.
  std::vector<int> next(kProducers, 0);
  int total = 0;
  for (;;) {
    // An Empty after 5 s fails the assertion below instead of hanging.
    auto r = rx.recv_for(5s);
    if (r.status == RecvStatus::Closed) break;
    ASSERT_EQ(r.status, RecvStatus::Value);
    auto [p, i] = *r.value;
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kPerProducer);
}

TEST(ChannelTest, ReceiverSeesClosedOnlyAfterQueueDrains) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(rx.recv_for(10ms).status, RecvStatus::Empty);
  ASSERT_TRUE(tx.send(7));
  { auto drop = std::move(tx); }
  auto first = rx.try_recv();
  ASSERT_EQ(first.status, RecvStatus::Value);
  EXPECT_EQ(*first.value, 7);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
  EXPECT_EQ(rx.recv_for(1s).status, RecvStatus::Closed);
}

TEST(ChannelTest, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  auto copy = tx;
  EXPECT_TRUE(copy.receiver_alive());
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(copy.send(2));
  EXPECT_FALSE(copy.receiver_alive());
}

TEST(ChannelTest, WaitingReceiverWakesWhenLastSenderLeaves) {
  auto [tx, rx] = make_channel<int>();
  // The sender leaves once the receiver is about to wait, without a pause that guesses when.
  std::promise<void> receiving;
  std::thread leaver([sender = std::move(tx), go = receiving.get_future()]() mutable {
    go.wait();
    auto drop = std::move(sender);
  });
  const auto start = std::chrono::steady_clock::now();
  receiving.set_value();
  EXPECT_EQ(rx.recv_for(10s).status, RecvStatus::Closed);
  // Finishing well before the 10 s timeout shows the wake came from the last sender leaving, not
  // from the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  leaver.join();
}

}  // namespace
}  // namespace tidedesk
