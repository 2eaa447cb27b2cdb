#pragma once

// TCP for the TWS client: operating-system errors as TwsError, waiting on a socket with a
// deadline, name resolution, and the connect that tries each resolved address in turn.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/ibkr/tws/codec.h"

namespace tidedesk::ibkr::tws {

// The text of a connection reset, as the connector's retry and hint rules look for it.
inline constexpr std::string_view kResetText = "ConnectionReset: connection reset by peer";

// An errno value as a TwsError: refused, reset (also a broken pipe), timed out, or Io with the
// operating system's text.
TwsError os_error(int err);

// Waits until `fd` is ready for `events` (poll flags) or `deadline` passes; false on time-out.
// An error on the socket counts as ready, so that the next call reports it.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline);

// One address the resolver gave: enough to open a socket and connect it.
struct ResolvedAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  std::string sockaddr;  // the raw socket address bytes
};

// Resolves a host and a port (both as text) to stream-socket addresses, in the resolver's
// order. Fails with the resolver's text.
TwsResult<std::vector<ResolvedAddress>> resolve(const std::string& host, const std::string& port);

// Connects to the first address that accepts, trying them in order, each with its own time-out
// of `timeout_each`, so a silent address cannot use up the time of the ones after it. Returns
// the connected socket (blocking, TCP_NODELAY set; the caller closes it), or the last failure.
TwsResult<int> connect_first(const std::vector<ResolvedAddress>& addresses,
                             std::chrono::milliseconds timeout_each);

}  // namespace tidedesk::ibkr::tws
