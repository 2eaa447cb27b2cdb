/*
 * Runs start_listener against a local WebSocket test server whose scripted peer sends frames,
 * pauses, closes or drops, and checks what arrives on the update channel. The tests cover idle
 * ticks on a silent stream, updates kept in frame order, a full channel holding the reader back
 * without loss, long lists split into parts, and the client's close once the receiver is released.
 * Each test starts a server with a script, connects through Open and starts the listener with a
 * short or long read time-out. It then receives against a deadline and joins the reader thread
 * after the channel reports Ended. ReceiveData skips Idle updates, so time-out timing cannot
 * change the counts.
 */
#include "core/dxtrade/push_reader.h"

#include <future>

#include <gtest/gtest.h>

#include "testing/dxtrade_push_frames.h"
#include "testing/ws_test_server.h"

namespace tidedesk::dxtrade {
namespace {

using std::chrono::milliseconds;
using testing::push_frame;
using testing::push_frames;
using testing::sample_orders;
using testing::WsClientEvent;
using testing::WsPeer;
using testing::WsTestServer;

// A 50 ms read time-out gives idle ticks quickly, while kWait bounds every wait so a stalled
// reader fails a test instead of hanging it.
constexpr milliseconds kTick{50};
constexpr milliseconds kWait{5000};

std::unique_ptr<platform::WebSocketConnection> Open(const WsTestServer& server) {
  auto conn = platform::WebSocketConnection::connect({server.url("/client/connector"), {}});
  // The connection error's message is shown in the failed expectation.
  EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().message());
  return conn.ok() ? std::move(conn).value() : nullptr;
}

// Receives until `count` non-idle updates arrived, the channel closed or the wait ran out.
std::vector<StateUpdate> ReceiveData(Receiver<StateUpdate>& updates, std::size_t count) {
  std::vector<StateUpdate> out;
  // One deadline covers the whole loop, not each receive, so the total wait is at most kWait.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (out.size() < count) {
    auto r = updates.recv_until(deadline);
    // Ended or a passed deadline stops early and returns fewer than count, which the callers' size
    // checks then report.
    if (r.status != TakeStatus::Item)
      break;
    if (!r.item->is<StateUpdate::Idle>())
      out.push_back(std::move(*r.item));
  }
  return out;
}

TEST(PushReaderTest, ASilentServerGivesIdleTicks) {
  // The peer stays silent for 3 s, far longer than three 50 ms ticks.
  WsTestServer server([](WsPeer& peer) { peer.pause(milliseconds(3000)); });
  auto started = start_listener(Open(server), kTick);
  ASSERT_TRUE(started.ok());
  auto& [updates, thread] = started.value();
  for (int i = 0; i < 3; ++i) {
    auto r = updates.recv_for(kWait);
    ASSERT_EQ(r.status, TakeStatus::Item);
    EXPECT_TRUE(r.item->is<StateUpdate::Idle>());
  }
  // Joining here would wait forever, because the reader only ends once a tick finds the receiver
  // released, and that happens only after this line.
  thread.detach();
}

TEST(PushReaderTest, SendsTheUpdatesOfEachFrameInOrder) {
  WsTestServer server([](WsPeer& peer) {
    peer.send_text(testing::tracking_frame("aaaaaaaa-1111-2222-3333-444444444444"));
    // Of these four messages, only ORDERS and ACCOUNT_SWITCHED show up below; the unknown type and
    // SUMMARY give no non-idle update.
    peer.send_text(push_frames(nlohmann::json::array(
        {{{"type", "ORDERS"}, {"accountId", "A1"}, {"body", sample_orders(2)}},
         {{"type", "SOMETHING_NEW"}, {"accountId", "A1"}, {"body", {{"x", 1}}}},
         {{"type", "SUMMARY"}, {"accountId", nullptr}, {"body", {{{"symbol", "AAPL"}}}}},
         {{"type", "ACCOUNT_SWITCHED"}, {"accountId", "A2"}, {"body", {{"accountId", "A2"}}}}})));
    peer.send_binary("binary is dropped");
    peer.send_text(push_frame("POSITIONS", "A2", nlohmann::json::array()));
    peer.close();
  });
  auto started = start_listener(Open(server), milliseconds(2000));
  ASSERT_TRUE(started.ok());
  auto& [updates, thread] = started.value();
  // 3 is the ORDERS and ACCOUNT_SWITCHED updates plus the POSITIONS one from the later frame.
  auto got = ReceiveData(updates, 3);
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0].is<StateUpdate::Orders>());
  EXPECT_EQ(got[0].get_if<StateUpdate::Orders>()->account_id, "A1");
  EXPECT_EQ(got[0].get_if<StateUpdate::Orders>()->orders.size(), 2u);
  EXPECT_TRUE(got[1].is<StateUpdate::AccountSwitched>());
  ASSERT_TRUE(got[2].is<StateUpdate::Positions>());
  EXPECT_EQ(got[2].get_if<StateUpdate::Positions>()->account_id, "A2");
  // The server closed: the channel reports closed after what was sent.
  auto end = updates.recv_for(kWait);
  EXPECT_EQ(end.status, TakeStatus::Ended);
  thread.join();
}

// Frames of one ORDERS message each, for the accounts "A0", "A1", ... in turn.
void SendOrderFrames(WsPeer& peer, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    peer.send_text(push_frame("ORDERS", "A" + std::to_string(i), sample_orders(1)));
}

// A small channel: 8 updates of one order each fill it.
constexpr std::size_t kSmallCapacity = 16;

TEST(PushReaderTest, AFullChannelHoldsTheReaderBackAndLosesNothing) {
  // 160 frames, ten times what the channel holds, so the reader must wait for room again and
  // again.
  constexpr std::size_t kFrames = 10 * kSmallCapacity;
  std::promise<void> all_sent;
  WsTestServer server([&](WsPeer& peer) {
    SendOrderFrames(peer, kFrames);
    all_sent.set_value();
    peer.close();
  });
  auto started = start_listener(Open(server), milliseconds(2000), kSmallCapacity);
  ASSERT_TRUE(started.ok());
  auto& [updates, thread] = started.value();
  // Nothing is taken until the server has sent everything: the reader has to wait for room.
  ASSERT_EQ(all_sent.get_future().wait_for(kWait), std::future_status::ready);
  auto got = ReceiveData(updates, kFrames);
  ASSERT_EQ(got.size(), kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(got[i].is<StateUpdate::Orders>());
    // Account ids A0 to A159 in sequence show that no update was dropped or reordered while the
    // reader waited.
    EXPECT_EQ(got[i].get_if<StateUpdate::Orders>()->account_id, "A" + std::to_string(i));
  }
  EXPECT_EQ(updates.recv_for(kWait).status, TakeStatus::Ended);
  thread.join();
}

TEST(PushReaderTest, ALongListGoesInPartsThatFitTheChannel) {
  // One more than four full parts, so five parts arrive: four with kUpdatePartRecords orders and a
  // last one with a single order.
  constexpr std::size_t kOrders = 4 * kUpdatePartRecords + 1;
  WsTestServer server([&](WsPeer& peer) {
    std::string body = "[";
    for (std::size_t i = 0; i < kOrders; ++i)
      body += i == 0 ? "{}" : ",{}";
    const std::string text = R"({"type":"ORDERS","accountId":"A1","body":)" + body + "]}";
    peer.send_text(std::to_string(text.size()) + "|" + text);
    peer.close();
  });
  auto started = start_listener(Open(server), milliseconds(2000));
  ASSERT_TRUE(started.ok());
  auto& [updates, thread] = started.value();
  auto got = ReceiveData(updates, 5);
  ASSERT_EQ(got.size(), 5u);
  std::size_t orders = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const auto* part = got[i].get_if<StateUpdate::Orders>();
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->account_id, "A1");
    EXPECT_LE(part->orders.size(), kUpdatePartRecords);
    // Only the first part is unmarked and carries whole_length, set to the full count of 4 ×
    // kUpdatePartRecords + 1.
    EXPECT_EQ(got[i].continued, i > 0);
    EXPECT_EQ(got[i].whole_length, i == 0 ? std::optional<std::size_t>(kOrders) : std::nullopt);
    orders += part->orders.size();
  }
  EXPECT_EQ(orders, kOrders);
  EXPECT_EQ(updates.recv_for(kWait).status, TakeStatus::Ended);
  thread.join();
}

TEST(PushReaderTest, EndsAndClosesOnceTheReceiverIsReleased) {
  struct Case {
    const char* name;
    std::size_t frames;  // sent before the server waits for the client's close
    milliseconds read_timeout;
  };
  // The first row needs the idle tick to notice the release, while the second finds the reader
  // blocked on a full channel.
  const Case cases[] = {
      // Only idle ticks: the reader notices at its next tick.
      {"silent server", 0, kTick},
      // More than the channel holds: the reader is waiting for room when the receiver goes.
      {"reader waiting for room", 3 * kSmallCapacity, milliseconds(2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<WsClientEvent> seen;
    WsTestServer server([&](WsPeer& peer) {
      SendOrderFrames(peer, c.frames);
      seen.set_value(peer.next_event(kWait));
    });
    auto started = start_listener(Open(server), c.read_timeout, kSmallCapacity);
    ASSERT_TRUE(started.ok());
    // The thread is moved out so the receiver can be destroyed on its own while the thread is
    // still joined afterwards.
    std::thread thread = std::move(started.value().thread);
    {
      Receiver<StateUpdate> gone = std::move(started.value().updates);
      // Taking one item shows the reader is running before the receiver is released at the end of
      // this block.
      ASSERT_EQ(gone.recv_for(kWait).status, TakeStatus::Item);
    }
    auto event = seen.get_future().get();
    EXPECT_EQ(event.kind, WsClientEvent::Kind::Close);
    // The reader's close carries no status code.
    EXPECT_FALSE(event.close_had_code);
    thread.join();
  }
}

TEST(PushReaderTest, ADroppedConnectionEndsTheStream) {
  WsTestServer server([](WsPeer& peer) {
    peer.send_text(push_frame("ORDERS", "A1", sample_orders(1)));
    // The connection is cut without a close frame, so the reader ends on a read error after
    // sending the one update.
    peer.drop();
  });
  auto started = start_listener(Open(server), milliseconds(2000));
  ASSERT_TRUE(started.ok());
  auto& [updates, thread] = started.value();
  EXPECT_EQ(ReceiveData(updates, 1).size(), 1u);
  EXPECT_EQ(updates.recv_for(kWait).status, TakeStatus::Ended);
  thread.join();
}

}  // namespace
}  // namespace tidedesk::dxtrade
