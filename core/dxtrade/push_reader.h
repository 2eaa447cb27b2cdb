#pragma once

#include <chrono>
#include <memory>

#include "core/base/channel.h"
#include "core/base/result.h"
#include "core/platform/websocket.h"
#include "core/trading/broker.h"
#include "core/trading/state.h"

namespace tidedesk::dxtrade {

// The receive time-out while the reader runs; each time-out sends one StateUpdate::Idle, so a
// released receiver is noticed even on a silent stream.
inline constexpr std::chrono::seconds READER_READ_TIMEOUT{5};

// The body of the session's stream starter: sets the connection's read time-out to
// `read_timeout` (READER_READ_TIMEOUT; tests pass a shorter one), creates the update channel
// (bounded: `channel_capacity`) and
// starts the reader thread, which owns the connection and the sending end. Returns the receiving
// end and the thread's handle. Never returns an error; a thread that cannot be started is an
// internal failure ("failed to spawn thread").
Result<StreamHandles> start_listener(std::unique_ptr<platform::WebSocketConnection> connection,
                                     std::chrono::milliseconds read_timeout = READER_READ_TIMEOUT,
                                     std::size_t channel_capacity = kUpdateChannelCapacity);

// The reader thread's body. Reads the stream until a close frame, a read error other than the
// time-out, or a failed send; sends the state updates of every push message in frame order (the
// frame's tracking id is dropped) and an Idle on each time-out. While the update channel is full
// it waits and reads nothing, which holds the server back through the socket; no update is
// dropped, and the wait ends when the receiver is released. On every end it asks the client
// to close the connection, then releases the connection and the sending end. Reports nothing.
void run_ws_reader(std::unique_ptr<platform::WebSocketConnection> connection,
                   Sender<StateUpdate> sender);

}  // namespace tidedesk::dxtrade
