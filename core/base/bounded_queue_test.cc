#include "core/base/bounded_queue.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

using namespace std::chrono_literals;

std::size_t length_of(const std::string& s) { return s.size(); }

// Room is the items' weights plus each push's extra weight; one item always goes into an empty
// queue, however heavy.
TEST(BoundedQueueTest, WeighsItemsAndTheirExtraWeight) {
  BoundedQueue<std::string> q(10, &length_of);
  EXPECT_EQ(q.try_push(std::string(25, 'x')), PushStatus::Queued);  // heavier, but alone
  EXPECT_EQ(q.try_push("a"), PushStatus::Full);
  EXPECT_EQ(q.try_take().item, std::string(25, 'x'));
  EXPECT_EQ(q.try_push("abcd", 4), PushStatus::Queued);  // weighs 8
  EXPECT_EQ(q.try_push("ab"), PushStatus::Queued);       // 10 in all
  EXPECT_EQ(q.try_push("a"), PushStatus::Full);
  EXPECT_EQ(q.try_take().item, "abcd");
  EXPECT_EQ(q.try_push("a", 7), PushStatus::Queued);  // 2 + 8
}

// The producers' end keeps what is queued readable and refuses more; the consumer's close drops
// it and refuses more.
TEST(BoundedQueueTest, EndKeepsQueuedItemsAndCloseDropsThem) {
  BoundedQueue<int> ended;
  ASSERT_EQ(ended.push(1), PushStatus::Queued);
  EXPECT_TRUE(ended.end());
  EXPECT_FALSE(ended.end());
  EXPECT_EQ(ended.push(2), PushStatus::Refused);
  EXPECT_EQ(ended.take().item, 1);
  EXPECT_EQ(ended.take_until(std::chrono::steady_clock::now() + 1s).status, TakeStatus::Ended);

  BoundedQueue<int> closed;
  ASSERT_EQ(closed.push(1), PushStatus::Queued);
  closed.close();
  EXPECT_EQ(closed.try_push(2), PushStatus::Refused);
  EXPECT_EQ(closed.try_take().status, TakeStatus::Empty);
  EXPECT_EQ(closed.take_until(std::chrono::steady_clock::now() + 10ms).status, TakeStatus::Empty);
}

// A push waiting for room ends at a take, at the end, at close, or once its stop flag is set.
TEST(BoundedQueueTest, ConcurrentWaitForRoomEndsEveryWay) {
  enum class How { Take, End, Close, Stop };
  const struct {
    const char* name;
    How how;
    PushStatus expected;
  } cases[] = {{"take", How::Take, PushStatus::Queued},
               {"end", How::End, PushStatus::Refused},
               {"close", How::Close, PushStatus::Refused},
               {"stop", How::Stop, PushStatus::Full}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(1);
    std::atomic<bool> stop{false};
    ASSERT_EQ(q.push(1), PushStatus::Queued);
    auto waiting = std::async(std::launch::async, [&] { return q.push(2, 0, &stop); });
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    switch (c.how) {
      case How::Take:
        EXPECT_EQ(q.take().item, 1);
        break;
      case How::End:
        q.end();
        break;
      case How::Close:
        q.close();
        break;
      case How::Stop:
        stop = true;
        break;
    }
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), c.expected);
  }
}

}  // namespace
}  // namespace tidedesk
