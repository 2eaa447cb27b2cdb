#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/dxtrade/push_decode.h"
#include "core/platform/websocket.h"
#include "core/trading/state.h"

namespace tidedesk::dxtrade {

// The socket receive time-out while the first pushes are read.
inline constexpr std::chrono::seconds SYNC_READ_TIMEOUT{15};
// No read starts later than this after the start, until a frame carried an accounts message.
inline constexpr std::chrono::seconds INITIAL_SYNC_LIMIT{12};
// No read starts later than this after the end of the first frame with an accounts message.
inline constexpr std::chrono::seconds INITIAL_SYNC_TAIL{3};

// The time constants of the initial synchronisation. Only tests pass other values.
struct SyncTimes {
  std::chrono::milliseconds read_timeout = SYNC_READ_TIMEOUT;
  std::chrono::milliseconds limit = INITIAL_SYNC_LIMIT;
  std::chrono::milliseconds tail = INITIAL_SYNC_TAIL;
  // The limit of the opening handshake, before the synchronisation starts.
  std::chrono::milliseconds handshake = platform::kWsHandshakeTimeout;
};

// The push stream's address for a base URL (no trailing "/"): a leading "https://" becomes
// "wss://" and a leading "http://" "ws://" (the scheme in any case), followed by
// "/client/connector" and the Atmosphere query with tracking id "0".
std::string websocket_url(std::string_view base_url);

// The Host header for a base URL: the text after the first "://" up to the next "/", or, without
// "://", the text up to the first "/".
std::string websocket_host(std::string_view base_url);

// What the initial synchronisation leaves: the state with every push of the synchronisation
// applied and connection_status "Connected", the tracking id seen ("" when none), and the open
// connection, whose read time-out is still the synchronisation's.
struct SyncedStream {
  AccountState state;
  std::string tracking_id;
  std::unique_ptr<platform::WebSocketConnection> connection;
};

// Opens the push stream at `base_url` (no trailing "/") with `cookie_text` as its Cookie header
// and reads the first pushes on the calling thread: until INITIAL_SYNC_LIMIT has passed without
// an accounts message, or INITIAL_SYNC_TAIL after the frame that brought the first one, or a
// close frame or a read error other than a time-out. The deadline is checked only before a read,
// so a silent server can stretch it by up to one read time-out. Sends nothing on the stream.
//
// Fails with CoreError::WebSocket: "Failed to build WS request: {}" when the URL or a header
// value cannot be sent, or the WebSocket client's own text when connecting fails or a frame
// breaks the WebSocket protocol during the reads. Ending the reads early for a close frame, a
// reset or a TLS error is no failure.
Result<SyncedStream> connect_websocket(const std::string& base_url, const std::string& cookie_text,
                                       const SyncTimes& times = {});

// Sets the connection's receive time-out to `seconds`; zero (which a socket cannot take) leaves
// it unchanged.
void set_read_timeout_secs(platform::WebSocketConnection& connection, std::uint64_t seconds);

// Turns one push message into its state updates and applies them to `state`, in order.
void apply_frame_updates(AccountState& state, WsMessage message);

// The same with `updates` as the list that carries them (empty again afterwards), so that a caller
// applying message after message keeps one list and its memory.
void apply_message_updates(AccountState& state, WsMessage message,
                           std::vector<StateUpdate>& updates);

}  // namespace tidedesk::dxtrade
