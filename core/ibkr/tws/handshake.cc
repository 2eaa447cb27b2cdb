/*
 * Opens a TWS API session: it splits and resolves "host:port", connects with the connect timeout,
 * then sends the handshake prefix offering kMinServerVersion..kMaxServerVersion. It then reads
 * until the frame buffer yields the server's first message and takes the server version and
 * connection time from it. If that version is in range, it encodes and sends START_API at that
 * version. Every failure after the connect goes through one lambda that closes the socket. Only a
 * fully successful run hands the descriptor to the returned Session, together with any bytes that
 * arrived after that first message.
 */
#include "core/ibkr/tws/handshake.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/ibkr/tws/messages.h"
#include "core/ibkr/tws/socket_connect.h"

namespace tidedesk::ibkr::tws::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Splits "host:port" (the host may be a bracketed IPv6 address).
bool split_address(const std::string& address, std::string& host, std::string& port) {
  // rfind takes the last colon, so colons inside an IPv6 host stay in the host: "[::1]:7497" gives
  // host "[::1]" and port "7497".
  auto colon = address.rfind(':');
  // No colon, or a colon at the very end such as "host:", leaves no port.
  if (colon == std::string::npos || colon + 1 >= address.size())
    return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  // A bracketed host loses its brackets: "[::1]" becomes "::1". "[]" becomes empty and is rejected
  // below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The port must be all digits, and ":7497" is rejected for its empty host.
  return !host.empty() &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

TwsStatus write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return os_error(errno);
    }
    // A short send removes only the bytes written, and the loop sends the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

TwsResult<Session> open_session(const std::string& address, int32_t client_id,
                                const ClientOptions& options) {
  std::string host, port;
  if (!split_address(address, host, port)) {
    return TwsError{ErrorKind::InvalidArgument,
                    fmt::format("invalid address \"{}\" (expected host:port)", address)};
  }
  auto addresses = resolve(host, port);
  if (!addresses)
    return addresses.error();
  auto connected = connect_first(addresses.value(), options.connect_timeout);
  if (!connected)
    return connected.error();
  int fd = connected.value();
  // The handshake has its own time, counted from the moment the connection stands.
  auto deadline = Clock::now() + options.handshake_timeout;

  // Failures after the connect come through here, so the socket is closed on every error path.
  auto fail = [&](TwsError e) -> TwsResult<Session> {
    ::close(fd);
    return e;
  };
  timeval send_timeout{};
  // The send timeout is in whole seconds, at least one: a handshake_timeout of 2500 ms gives 2 s,
  // and 500 ms gives 1 s rather than 0.
  send_timeout.tv_sec = std::max<int64_t>(1, options.handshake_timeout.count() / 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  if (auto w = write_all(fd, handshake_prefix(kMinServerVersion, kMaxServerVersion)); !w) {
    return fail(w.error());
  }
  Session s;
  std::optional<std::string> first;
  char chunk[4096];
  // One recv may carry only part of a frame, so reading repeats until the buffer yields one whole
  // message.
  while (!first) {
    // The deadline is fixed before the loop, so all reads together share the handshake timeout.
    if (!wait_fd(fd, POLLIN, deadline)) {
      return fail({ErrorKind::TimedOut, fmt::format("no answer to the handshake within {} ms",
                                                    options.handshake_timeout.count())});
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // A read of zero bytes means the server closed before answering.
    if (n == 0)
      return fail({ErrorKind::UnexpectedEof, std::string(kHandshakeEofText)});
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(os_error(errno));
    }
    s.buffer.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    auto next = s.buffer.next();
    if (!next)
      return fail(next.error());
    first = std::move(next.value());
  }
  // The first message holds the server version, then the connection time.
  FieldReader r(*first);
  int version = r.integer();
  s.connection_time = r.text();
  if (!r.ok())
    return fail(protocol_error("unreadable server version in the handshake answer"));
  if (version < kMinServerVersion || version > kMaxServerVersion) {
    return fail(
        protocol_error(fmt::format("server version {} is outside the supported range {}..{}",
                                   version, kMinServerVersion, kMaxServerVersion)));
  }
  s.server_version = version;
  // START_API is encoded at the version just negotiated and framed before it is sent.
  std::string start = encode_outgoing(StartApi{client_id, ""}, version);
  if (auto w = write_all(fd, frame_body(start)); !w)
    return fail(w.error());
  // The descriptor goes into the session only now, after every step has passed.
  s.fd = fd;
  return s;
}

}  // namespace tidedesk::ibkr::tws::detail
