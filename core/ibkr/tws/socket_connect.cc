/*
 * Resolves a host and port to stream addresses, then tries them in turn until one connects, giving
 * each attempt its own deadline. `connect_one` starts a non-blocking connect, waits for it with
 * `wait_fd`, then returns a blocking socket with Nagle disabled, or an error from `os_error`. The
 * caller owns the returned descriptor, and every failed attempt closes its own.
 */
#include "core/ibkr/tws/socket_connect.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tidedesk::ibkr::tws {

namespace {

using Clock = std::chrono::steady_clock;

TwsResult<int> connect_one(const ResolvedAddress& address, Clock::time_point deadline) {
  int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  if (fd < 0)
    return os_error(errno);
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(address.sockaddr.data()),
                     static_cast<socklen_t>(address.sockaddr.size()));
  if (rc != 0 && errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  // A non-zero `rc` here can only mean `EINPROGRESS`.
  if (rc != 0) {
    if (!wait_fd(fd, POLLOUT, deadline)) {
      ::close(fd);
      return TwsError{ErrorKind::TimedOut, "connection attempt timed out"};
    }
    // Once the socket is writable, `SO_ERROR` holds the outcome of the connect.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      return os_error(err);
    }
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

TwsError os_error(int err) {
  switch (err) {
    case ECONNREFUSED:
      return {ErrorKind::ConnectionRefused, std::strerror(err)};
    case ECONNRESET:
    case EPIPE:
      return {ErrorKind::ConnectionReset, std::string(kResetText)};
    case EAGAIN:
    case ETIMEDOUT:
      return {ErrorKind::TimedOut, std::strerror(err)};
    default:
      return {ErrorKind::Io, std::strerror(err)};
  }
}

// Rounds the remaining time up to whole milliseconds, so a remainder of 0.3 ms still polls once.
// Each poll is capped at 1000 ms, and an `EINTR` or a timed-out poll loops back to recheck the
// deadline. Any other poll failure also returns true, leaving the caller's `SO_ERROR` check to
// report it.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n > 0)
      return true;
    if (n < 0 && errno != EINTR)
      return true;
  }
}

// `AF_UNSPEC` accepts both IPv4 and IPv6 results, and the addresses keep the resolver's order.
// Each sockaddr is copied as raw bytes. `EAI_SYSTEM` takes its text from `errno`.
TwsResult<std::vector<ResolvedAddress>> resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) {
    return TwsError{ErrorKind::Io, gai == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(gai)};
  }
  std::vector<ResolvedAddress> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    out.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                   std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
  }
  ::freeaddrinfo(found);
  return out;
}

// Each address gets a full `timeout_each`, so three addresses can take up to three timeouts. On
// failure the error of the last attempt is returned, and an empty list gives "no address found".
TwsResult<int> connect_first(const std::vector<ResolvedAddress>& addresses,
                             std::chrono::milliseconds timeout_each) {
  TwsError last{ErrorKind::Io, "no address found"};
  for (const auto& address : addresses) {
    auto fd = connect_one(address, Clock::now() + timeout_each);
    if (fd.ok())
      return fd;
    last = fd.error();
  }
  return last;
}

}  // namespace tidedesk::ibkr::tws
