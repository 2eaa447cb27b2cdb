#pragma once

// The opening of a TWS API connection: TCP to the first address that answers, the version
// handshake, and START_API. Both the first connect and every reconnect after a reset go
// through open_session, so the two cannot drift apart.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ibkr/tws/client_options.h"
#include "core/ibkr/tws/codec.h"

namespace tidedesk::ibkr::tws::detail {

// The error text when the server closes before the connection is ready; TWS does this to
// hosts it does not trust.
inline constexpr std::string_view kHandshakeEofText =
    "The server may be rejecting connections from this host: failed to fill whole buffer";

// An open TCP connection that has finished the handshake and sent START_API.
struct Session {
  int fd = -1;
  int server_version = 0;
  std::string connection_time;
  FrameBuffer buffer;  // bytes that arrived after the server's version message
};

// Connects to "host:port", runs the handshake within options.handshake_timeout (counted from
// the moment TCP stands) and sends START_API. The errors are those of Client::connect.
TwsResult<Session> open_session(const std::string& address, int32_t client_id,
                                const ClientOptions& options);

// Writes all of `data`, or the operating system's error.
TwsStatus write_all(int fd, std::string_view data);

}  // namespace tidedesk::ibkr::tws::detail
