#include "core/dxtrade/push_reader.h"

#include <system_error>
#include <thread>
#include <utility>

#include "core/base/output.h"
#include "core/dxtrade/frames.h"
#include "core/dxtrade/push_updates.h"

namespace tidedesk::dxtrade {

namespace {

// The lists a reader fills frame after frame, kept with their memory: a stream is mostly small
// frames of the same kinds, which then cost no allocation for their lists.
struct FrameLists {
  SplitFrame split;
  std::vector<StateUpdate> updates;

  // Lets go of lists that one large frame made long.
  void trim() {
    constexpr std::size_t kKeptItems = 1024;
    if (split.messages.capacity() > kKeptItems)
      split.messages = {};
    if (updates.capacity() > kKeptItems)
      updates = {};
  }
};

// Sends the updates of one text frame; false once the receiver is gone.
bool send_frame_updates(std::string_view text, std::size_t readable_after,
                        const Sender<StateUpdate>& sender, FrameLists& lists) {
  split_frame_into(text, lists.split, readable_after);
  for (auto& message : lists.split.messages) {
    lists.updates.clear();
    append_message_updates(std::move(message), lists.updates);
    for (auto& update : lists.updates) {
      if (!send_update(sender, std::move(update)))
        return false;
    }
  }
  return true;
}

// Reads until the stream or the receiver ends.
void read_until_end(platform::WebSocketConnection& connection, const Sender<StateUpdate>& sender) {
  FrameLists lists;
  for (;;) {
    auto frame = connection.read();
    if (!frame.ok()) {
      if (!platform::is_read_timeout(frame.error()))
        return;
      if (!sender.send(StateUpdate::Idle{}))
        return;
      continue;
    }
    switch (frame->kind) {
      case platform::WsFrame::Kind::Close:
        return;
      case platform::WsFrame::Kind::Binary:
        continue;
      case platform::WsFrame::Kind::Text:
        if (!send_frame_updates(frame->payload, frame->payload.capacity() - frame->payload.size(),
                                sender, lists))
          return;
        lists.trim();
        continue;
    }
  }
}

}  // namespace

void run_ws_reader(std::unique_ptr<platform::WebSocketConnection> connection,
                   Sender<StateUpdate> sender) {
  read_until_end(*connection, sender);
  connection->close();
  connection.reset();
}

Result<StreamHandles> start_listener(std::unique_ptr<platform::WebSocketConnection> connection,
                                     std::chrono::milliseconds read_timeout,
                                     std::size_t channel_capacity) {
  connection->set_read_timeout(read_timeout);
  auto [sender, receiver] = make_update_channel(channel_capacity);
  std::thread thread;
  try {
    thread =
        std::thread([connection = std::move(connection), sender = std::move(sender)]() mutable {
          run_thread_body([&] { run_ws_reader(std::move(connection), std::move(sender)); });
        });
  } catch (const std::system_error&) {
    internal_failure("failed to spawn thread");
  }
  return StreamHandles{std::move(receiver), std::move(thread)};
}

}  // namespace tidedesk::dxtrade
