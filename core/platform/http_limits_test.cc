// The HTTP client against servers that send too much or too slowly.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/http_client.h"
#include "testing/fake_dxtrade_server.h"
#include "testing/testing_support.h"

namespace tidedesk::platform {
namespace {

using std::chrono::milliseconds;
using tidedesk::testing::FakeDxTradeServer;
using tidedesk::testing::FakeSendCount;

// A gibibyte: far past either body limit, used as what the fake servers offer to send.
constexpr std::size_t kGiB = std::size_t{1} << 30;

// Text to compare: the Io variant's own message when the error is an Io one, else the error's
// general message.
std::string io_text(const CoreError& error) {
  const auto* io = error.get_if<CoreError::Io>();
  return io != nullptr ? io->message : error.message();
}

// A GET of `path` by a fresh agent with the given settings.
HttpReply get_with(const FakeDxTradeServer& server, const std::string& path,
                   const HttpAgentSettings& settings) {
  // A new agent on each call, so no connection, cookie or setting carries over between cases.
  return make_http_agent(settings)->send(
      HttpRequest{HttpMethod::Get, server.base_url() + path, {}, std::nullopt});
}

class HttpBodyLimitTest : public ::testing::Test {
 protected:
  HttpReply Get(const std::string& path, std::size_t max_body_bytes) {
    // The fifth field is the per-request body limit that the agent applies while it reads.
    return agent_->send(
        HttpRequest{HttpMethod::Get, server_.base_url() + path, {}, std::nullopt, max_body_bytes});
  }

  FakeDxTradeServer server_;
  std::shared_ptr<HttpAgent> agent_ = make_http_agent(HttpAgentSettings{});
};

TEST_F(HttpBodyLimitTest, TextBodyStopsAtTheLimitWhileItArrives) {
  auto count = std::make_shared<FakeSendCount>();
  server_.take_over("/page",
                    testing::chunked_without_end("HTTP/1.1 200 OK\r\nSet-Cookie: a=1",
                                                 std::string(64 * 1024, 'x'), kGiB, count));
  // The reply still succeeds: headers are kept, the body is dropped and body_over_limit records
  // the limit passed, and only the readers turn that into an error.
  auto reply = Get("/page", kMaxTextBodyBytes);
  ASSERT_TRUE(reply.ok()) << reply.failure_description();
  EXPECT_EQ(reply.response->header_values("Set-Cookie"), std::vector<std::string>{"a=1"});
  EXPECT_EQ(reply.response->body_over_limit, kMaxTextBodyBytes);
  EXPECT_TRUE(reply.response->body.empty());
  auto text = read_body_text(*reply.response);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(io_text(text.error()), "response body too large to read as text (over 10485760 bytes)");
  // The client hung up long before the gigabyte: only what the socket buffers took went out.
  ASSERT_TRUE(count->wait_done());
  EXPECT_LT(count->bytes(), 4 * kMaxTextBodyBytes);
}

TEST_F(HttpBodyLimitTest, JsonBodyIsRefusedPastSixtyFourMebibytes) {
  server_.take_over("/json", testing::chunked_without_end("HTTP/1.1 200 OK",
                                                          "[" + std::string(64 * 1024, '['), kGiB));
  auto reply = Get("/json", kMaxJsonBodyBytes);
  ASSERT_TRUE(reply.ok()) << reply.failure_description();
  EXPECT_EQ(reply.response->body_over_limit, kMaxJsonBodyBytes);
  auto json = read_body_json(*reply.response);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(io_text(json.error()),
            "Failed to read JSON: response body too large to read as JSON (over 67108864 bytes)");
  // The text reader names its own, lower limit.
  EXPECT_EQ(io_text(read_body_text(*reply.response).error()),
            "response body too large to read as text (over 10485760 bytes)");
}

TEST_F(HttpBodyLimitTest, GzipBombStopsAtTheLimitOfTheDecodedBody) {
  // Each member gzips 1 << 20 zero bytes; the 100 members back to back decode to far more than
  // either limit, while Content-Length counts only the compressed bytes.
  const std::string member = testing::gzip_text(std::string(1 << 20, '\0'));
  std::string bomb;
  for (int i = 0; i < 100; ++i)
    bomb += member;
  server_.take_over("/bomb", [bomb](testing::FakeConnection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
  });
  for (std::size_t limit : {kMaxTextBodyBytes, kMaxJsonBodyBytes}) {
    SCOPED_TRACE(limit);
    auto reply = Get("/bomb", limit);
    ASSERT_TRUE(reply.ok()) << reply.failure_description();
    // body_over_limit equal to each limit shows that the cap applies to the decoded bytes, not to
    // the compressed Content-Length.
    EXPECT_EQ(reply.response->body_over_limit, limit);
    EXPECT_FALSE(read_body_json(*reply.response).ok());
  }
}

}  // namespace
}  // namespace tidedesk::platform

namespace tidedesk::platform {
namespace {

class HttpStallTest : public ::testing::Test {
 protected:
  HttpReply Get(const std::string& path) {
    HttpAgentSettings settings;
    // 300 ms keeps each case short, while the server's 20 s pause stays far beyond it.
    settings.stall_timeout = milliseconds(300);
    return get_with(server_, path, settings);
  }

  FakeDxTradeServer server_;
};

TEST_F(HttpStallTest, ATransferThatReceivesNothingForTheLimitFails) {
  struct Case {
    const char* name;
    std::string sent_first;
  };
  // Silence at three points: before any byte, mid-headers, and after 3 of 10 promised body bytes.
  // Each must end with the no-data error rather than wait for the server.
  const Case cases[] = {
      {"silent after accepting", ""},
      {"silent inside the headers", "HTTP/1.1 200 OK\r\nContent-"},
      {"silent inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case registers /stall again with its own opening bytes; the capture copies the string,
    // so the handler does not depend on the loop variable.
    server_.take_over("/stall", [first = c.sent_first](testing::FakeConnection& conn) {
      conn.send(first);
      conn.pause(milliseconds(20000));
    });
    auto reply = Get("/stall");
    ASSERT_FALSE(reply.response.has_value());
    // The error names the full URL and the configured limit.
    EXPECT_EQ(reply.transport_error, server_.base_url() + "/stall: no data received for 300 ms");
  }
}

TEST_F(HttpStallTest, DataArrivingWithinTheLimitKeepsTheTransferGoing) {
  server_.take_over("/slow", [](testing::FakeConnection& conn) {
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    // Four bytes 150 ms apart take about 600 ms, twice the limit, but no gap reaches 300 ms, so
    // the limit must apply to each silence and not to the whole transfer.
    for (char c : std::string("slow")) {
      // Stops as soon as pause or send returns false.
      if (!conn.pause(milliseconds(150)) || !conn.send(std::string(1, c)))
        return;
    }
  });
  auto reply = Get("/slow");
  ASSERT_TRUE(reply.ok()) << reply.failure_description();
  EXPECT_EQ(reply.response->body, "slow");
}

}  // namespace
}  // namespace tidedesk::platform

namespace tidedesk::platform {
namespace {

class HttpSlowTransferTest : public ::testing::Test {
 protected:
  HttpReply Get(const std::string& path) {
    HttpAgentSettings settings;
    // The error text below pairs this 500 ms window with a 1 KiB/s floor.
    settings.slow_transfer_window = milliseconds(500);
    return get_with(server_, path, settings);
  }

  // Sends `head`, then `piece` every `every` until the client hangs up.
  static std::function<void(testing::FakeConnection&)> trickle(std::string head, std::string piece,
                                                               milliseconds every) {
    return [=](testing::FakeConnection& conn) {
      if (!conn.send(head))
        return;
      // Capped at 100 000 pieces so the handler cannot run forever; otherwise it ends on the first
      // pause or send that fails.
      for (int i = 0; i < 100'000 && conn.pause(every) && conn.send(piece); ++i) {
      }
    };
  }

  FakeDxTradeServer server_;
};

TEST_F(HttpSlowTransferTest, ATrickleFailsOnceAWindowBringsTooLittle) {
  struct Case {
    const char* name;
    std::string head;
    std::string piece;
  };
  // A byte every 20 ms is about 25 bytes per 500 ms window, and a 10-byte header line every 20 ms
  // about 250. Both are well under 512, yet the line is never silent for more than about 20 ms.
  const Case cases[] = {
      {"body a byte at a time", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "x"},
      {"headers without end", "HTTP/1.1 200 OK\r\n", "X-Pad: 1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the /trickle handler.
    server_.take_over("/trickle", trickle(c.head, c.piece, milliseconds(20)));
    auto reply = Get("/trickle");
    ASSERT_FALSE(reply.response.has_value());
    EXPECT_EQ(reply.transport_error,
              server_.base_url() + "/trickle: transfer slower than 1 KiB/s for 500 ms");
  }
}

TEST_F(HttpSlowTransferTest, ASteadyTransferOverSeveralWindowsIsNotCut) {
  // About 8 KiB/s for about 1.5 s: three windows, each well above its 512 bytes.
  const std::string piece(400, 'x');
  server_.take_over("/steady", [piece](testing::FakeConnection& conn) {
    // Content-Length equals the 30 pieces, so the reply completes right after the last one instead
    // of waiting for more.
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(30 * piece.size()) +
              "\r\n\r\n");
    for (int i = 0; i < 30; ++i) {
      if (!conn.pause(milliseconds(50)) || !conn.send(piece))
        return;
    }
  });
  auto reply = Get("/steady");
  ASSERT_TRUE(reply.ok()) << reply.failure_description();
  EXPECT_EQ(reply.response->body.size(), 30 * piece.size());
}

TEST_F(HttpSlowTransferTest, ASlowFirstByteIsLeftToTheNoDataLimit) {
  // Silence before the answer is the no-data limit's to judge, not a slow transfer.
  server_.take_over("/late", [](testing::FakeConnection& conn) {
    // Sends only if the 1200 ms pause completes; that pause spans two whole 500 ms windows with no
    // bytes, and the success below shows they are not judged as slow.
    if (conn.pause(milliseconds(1200)))
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
  });
  auto reply = Get("/late");
  ASSERT_TRUE(reply.ok()) << reply.failure_description();
  EXPECT_EQ(reply.response->body, "late");
}

}  // namespace
}  // namespace tidedesk::platform

namespace tidedesk::platform {
namespace {

// Each of these servers keeps the no-data and the slow-transfer limits, and the request as a
// whole still ends at its deadline.
TEST(HttpRequestDeadlineTest, ARequestWithItsRedirectsEndsAtTheDeadline) {
  FakeDxTradeServer server;
  // 400 bytes every 50 ms is about 4000 per 500 ms window, above the 512 the slow-transfer floor
  // needs, and no silence nears 600 ms. At that rate 10 000 000 bytes would take over 20 minutes,
  // so only the 1 s request timeout can end the transfer.
  const std::string piece(400, 'x');  // every 50 ms: about 8 KiB/s
  server.take_over("/trickle", [piece](testing::FakeConnection& conn) {
    if (!conn.send("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n"))
      return;
    for (int i = 0; i < 100'000 && conn.pause(milliseconds(50)) && conn.send(piece); ++i) {
    }
  });
  // /hop0 to /hop3 each redirect to the next after a 400 ms delay, under the 600 ms no-data limit.
  // The third answer would come at about 1200 ms, past the 1 s deadline, so the deadline counts
  // all hops together rather than each one.
  for (int i = 0; i < 4; ++i) {
    testing::FakeAnswer hop = testing::FakeAnswer::redirect("/hop" + std::to_string(i + 1));
    hop.delay = milliseconds(400);
    server.answer("/hop" + std::to_string(i), hop);
  }
  server.answer("/hop4", testing::FakeAnswer::text(200, "late"));

  HttpAgentSettings settings;
  settings.stall_timeout = milliseconds(600);
  settings.slow_transfer_window = milliseconds(500);
  settings.request_timeout = milliseconds(1000);
  for (const char* path : {"/trickle", "/hop0"}) {
    SCOPED_TRACE(path);
    auto reply = get_with(server, path, settings);
    ASSERT_FALSE(reply.response.has_value());
    EXPECT_EQ(reply.transport_error, server.base_url() + path + ": no complete answer within 1 s");
  }
  // The hop due after the deadline is never asked for.
  EXPECT_TRUE(server.requests_to("/hop4").empty());
}

}  // namespace
}  // namespace tidedesk::platform
