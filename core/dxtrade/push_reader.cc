#include "core/dxtrade/push_reader.h"

#include <system_error>
#include <thread>
#include <utility>

#include "core/dxtrade/frames.h"
#include "core/dxtrade/push_updates.h"
#include "core/output.h"

namespace tidedesk::dxtrade {

namespace {

// Sends the updates of one text frame; false once the receiver is gone.
bool send_frame_updates(std::string_view text, const Sender<StateUpdate>& sender) {
  SplitFrame split = split_frame(text);
  for (auto& message : split.messages) {
    for (auto& update : message_to_updates(std::move(message))) {
      if (!sender.send(std::move(update)))
        return false;
    }
  }
  return true;
}

// Reads until the stream or the receiver ends.
void read_until_end(platform::WebSocketConnection& connection, const Sender<StateUpdate>& sender) {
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
        if (!send_frame_updates(frame->payload, sender))
          return;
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
                                     std::chrono::milliseconds read_timeout) {
  connection->set_read_timeout(read_timeout);
  auto [sender, receiver] = make_channel<StateUpdate>();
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
