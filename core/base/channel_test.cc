/*
 * Tests the channel from make_channel, which returns a sender and a receiver over one queue.
 * Receiving reports Item, Empty or Ended, and sending reports whether the value was queued. The
 * cases cover delivery from many threads and when the end becomes visible. They also cover
 * capacity counted in values or by a weight function, and the ways a waiting send gives up. Every
 * wait has a generous limit, so a hang shows up as a failed check rather than a stuck test.
 */
#include "core/base/channel.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

using namespace std::chrono_literals;

// Several producers at once, on an unbounded channel and on one so small that they keep waiting
// for room: every value arrives once, each producer's in its own order.
TEST(ChannelTest, ConcurrentProducersLoseAndReorderNothing) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int producers;
    int per_producer;
  };
  // The bounded case has room for only 4 values against 3 producers, so senders keep waiting for
  // the receiver and the waking path is exercised, not only the queueing one.
  const Case cases[] = {{"unbounded", kUnboundedChannel, 4, 5000}, {"bounded", 4, 3, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<std::pair<int, int>>(c.capacity);
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p) {
      // Each thread captures its own copy of the sender; once the original is dropped below, the
      // channel ends only after every producer has finished and its copy is gone, which is what
      // lets the loop stop on Ended.
      producers.emplace_back([p, n = c.per_producer, sender = tx] {
        for (int i = 0; i < n; ++i)
          ASSERT_TRUE(sender.send({p, i}));
      });
    }
    { auto drop = std::move(tx); }

    std::vector<int> next(c.producers, 0);
    int total = 0;
    for (;;) {
      // Anything but Item or Ended after 5 seconds fails the check below instead of looping
      // forever.
      auto r = rx.recv_for(5s);
      if (r.status == TakeStatus::Ended)
        break;
      ASSERT_EQ(r.status, TakeStatus::Item);
      auto [p, i] = *r.item;
      // next[p] is the index expected next from producer p: after (2, 0) and (2, 1) it is 2, so a
      // lost or swapped value of that producer fails here.
      ASSERT_EQ(i, next[p]) << "producer " << p;
      ++next[p];
      ++total;
    }
    for (auto& t : producers)
      t.join();
    // 4 × 5000 = 20000 values unbounded and 3 × 3000 = 9000 bounded; with the order check this
    // proves none was duplicated or lost.
    EXPECT_EQ(total, c.producers * c.per_producer);
  }
}

TEST(ChannelTest, ReceiverSeesClosedOnlyAfterQueueDrains) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv().status, TakeStatus::Empty);
  EXPECT_EQ(rx.recv_for(10ms).status, TakeStatus::Empty);
  ASSERT_TRUE(tx.send(7));
  { auto drop = std::move(tx); }
  auto first = rx.try_recv();
  ASSERT_EQ(first.status, TakeStatus::Item);
  EXPECT_EQ(*first.item, 7);
  // The 7 was still delivered after the last sender left; only the drained queue reports Ended,
  // and a timed receive then returns it at once.
  EXPECT_EQ(rx.try_recv().status, TakeStatus::Ended);
  EXPECT_EQ(rx.recv_for(1s).status, TakeStatus::Ended);
}

TEST(ChannelTest, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  // A copy shares the channel, so dropping the one receiver makes every sender's send return
  // false.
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
  // The sender is destroyed only after the promise is fulfilled, so its leaving races the
  // receiver's wait rather than preceding it.
  std::thread leaver([sender = std::move(tx), go = receiving.get_future()]() mutable {
    go.wait();
    auto drop = std::move(sender);
  });
  const auto start = std::chrono::steady_clock::now();
  receiving.set_value();
  EXPECT_EQ(rx.recv_for(10s).status, TakeStatus::Ended);
  // A 10-second limit against a 5-second check shows the receiver was woken by the sender leaving,
  // not by its timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  leaver.join();
}

TEST(ChannelTest, BoundedSendWaitsForRoomAndKeepsOrder) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(rx.capacity(), 2u);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  // The queue already holds 2 of 2 values, so this send must block until the receiver takes one.
  auto third = std::async(std::launch::async, [&sender = tx] { return sender.send(3); });
  // Not a timing of the channel: the full queue must hold the third send back.
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  auto first = rx.recv_for(5s);
  ASSERT_EQ(first.status, TakeStatus::Item);
  EXPECT_EQ(*first.item, 1);
  // Taking the 1 made room, so the blocked send completes with true and its 3 lands behind the 2.
  EXPECT_TRUE(third.get());
  EXPECT_EQ(*rx.try_recv().item, 2);
  EXPECT_EQ(*rx.try_recv().item, 3);
  EXPECT_EQ(rx.try_recv().status, TakeStatus::Empty);
}

TEST(ChannelTest, BoundedSendThatWaitsEndsOnReceiverGoneOrStopFlag) {
  struct Case {
    const char* name;
    bool release_receiver;
  };
  const Case cases[] = {{"receiver released", true}, {"stop flag set", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capacity 1 with one value queued: the send of 2 below waits for room.
    auto [tx, rx] = make_channel<int>(1);
    std::atomic<bool> stop{false};
    ASSERT_TRUE(tx.send(1));
    auto blocked =
        std::async(std::launch::async, [&sender = tx, &stop] { return sender.send(2, stop); });
    EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
    if (c.release_receiver) {
      // The local dies at the end of this block, releasing the channel's only receiver.
      auto gone = std::move(rx);
    } else {
      stop = true;
    }
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    // Checked only when the receiver was kept; otherwise rx is moved-from.
    if (!c.release_receiver) {
      // The value given up on was not queued.
      EXPECT_EQ(*rx.try_recv().item, 1);
      EXPECT_EQ(rx.try_recv().status, TakeStatus::Empty);
    }
  }
}

// Weight is the vector's size against a capacity of 4, so the size-3 value fits and the size-10
// one can never share the queue.
TEST(ChannelTest, BoundedByWeightLetsAnOverweightValueGoAlone) {
  auto [tx, rx] = make_channel<std::vector<int>>(
      4, [](const std::vector<int>& v) -> std::size_t { return v.size(); });
  ASSERT_TRUE(tx.send({1, 2, 3}));
  // Heavier than the whole capacity: it waits until the queue is empty, then goes alone.
  auto heavy = std::async(std::launch::async,
                          [&sender = tx] { return sender.send(std::vector<int>(10, 7)); });
  EXPECT_EQ(heavy.wait_for(50ms), std::future_status::timeout);
  // Taking the size-3 value empties the queue, which lets the heavy one in alone.
  EXPECT_EQ(rx.recv_for(5s).item->size(), 3u);
  EXPECT_TRUE(heavy.get());
  // The queue now holds weight 10, above 4, so even a value of weight 1 waits until the heavy one
  // is taken.
  auto light = std::async(std::launch::async, [&sender = tx] { return sender.send({4}); });
  EXPECT_EQ(light.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(rx.recv_for(5s).item->size(), 10u);
  EXPECT_TRUE(light.get());
  EXPECT_EQ(rx.try_recv().item, std::vector<int>{4});
}

}  // namespace
}  // namespace tidedesk
