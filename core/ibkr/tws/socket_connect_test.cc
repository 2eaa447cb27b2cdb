#include "core/ibkr/tws/socket_connect.h"

#include <chrono>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/fake_tws_server.h"
#include "testing/testing_support.h"

namespace tidedesk::ibkr::tws {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener on 127.0.0.2 whose backlog is full: connections to it get no answer at all, as
// from a host that drops them.
class SilentListener {
 public:
  SilentListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7f000002);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The backlog of 0 asks for the shortest accept queue, which the filler connects below then
    // fill.
    EXPECT_EQ(::listen(listen_fd_, 0), 0);
    // The bind used port 0, so the port the system chose is read back here.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the accept queue; these connections are never accepted.
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, so each connect returns at once instead of waiting for a handshake that may
      // never come.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
  }
  ~SilentListener() {
    for (int fd : fillers_)
      ::close(fd);
    ::close(listen_fd_);
  }
  std::vector<ResolvedAddress> addresses() const { return resolved("127.0.0.2", port_); }

  static std::vector<ResolvedAddress> resolved(const std::string& host, int port) {
    auto r = resolve(host, std::to_string(port));
    EXPECT_TRUE(r.ok());
    // An empty list on failure lets the test go on after the EXPECT has reported it.
    return r.ok() ? r.value() : std::vector<ResolvedAddress>{};
  }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Takes `a` by value and appends `b`, so `x + y` yields a new list with x's addresses tried first.
std::vector<ResolvedAddress> operator+(std::vector<ResolvedAddress> a,
                                       const std::vector<ResolvedAddress>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TwsSocketConnectTest, ASilentAddressLeavesTheNextItsOwnTime) {
  SilentListener silent;
  testing::FakeTwsServer server;
  auto addresses = silent.addresses() + SilentListener::resolved("127.0.0.1", server.port());
  auto start = Clock::now();
  auto fd = connect_first(addresses, 300ms);
  ASSERT_TRUE(fd.ok()) << fd.error().text;
  // Success shows the fake server still got its own time; at least 300 ms shows the silent address
  // used its whole time-out first.
  EXPECT_GE(Clock::now() - start, 300ms);
  ::close(fd.value());
}

TEST(TwsSocketConnectTest, WhenEveryAddressFailsTheLastFailureIsReported) {
  SilentListener silent;
  // Nothing listens on this port, so a connect to it is refused at once.
  auto refused = SilentListener::resolved("127.0.0.1", testing::closed_loopback_port());
  struct Case {
    const char* name;
    std::vector<ResolvedAddress> addresses;
    ErrorKind kind;
  };
  // With every address failing, the kind follows the last one: refused after silent, TimedOut
  // after refused, and Io when the list is empty.
  const Case cases[] = {
      {"silent, then refused", silent.addresses() + refused, ErrorKind::ConnectionRefused},
      {"refused, then silent", refused + silent.addresses(), ErrorKind::TimedOut},
      {"none", {}, ErrorKind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = connect_first(c.addresses, 200ms);
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().kind, c.kind) << fd.error().text;
  }
  // Each silent address gets the whole time-out.
  auto start = Clock::now();
  EXPECT_FALSE(connect_first(silent.addresses() + silent.addresses(), 200ms).ok());
  // Two silent addresses at 200 ms each take at least 400 ms in all.
  EXPECT_GE(Clock::now() - start, 400ms);
}

}  // namespace
}  // namespace tidedesk::ibkr::tws
