/*
 * Exercises the agent from make_http_agent against a local fake server that records each request
 * it receives (method, target, header order, body and connection) and answers each path from a
 * canned answer. The fixture pairs one server with one agent, so cookies and idle connections
 * carry over between the sends of one test, and last_request reads the server's log after each
 * send. The body-reader tests need no network: they fill an HttpResponse by hand. The
 * refused-connection and proxy tests build their own agent or servers instead of using the
 * fixture.
 */
#include "core/platform/http_client.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/utf8.h"
#include "testing/fake_dxtrade_server.h"
#include "testing/testing_support.h"

namespace tidedesk::platform {
namespace {

using tidedesk::testing::FakeAnswer;
using tidedesk::testing::FakeDxTradeServer;
using tidedesk::testing::RecordedRequest;

constexpr char kAgentName[] = "TestAgent/1.0";

// Builds a fresh agent per call with default limits, changing only the user agent.
std::shared_ptr<HttpAgent> test_agent() {
  HttpAgentSettings settings;
  settings.user_agent = kAgentName;
  return make_http_agent(settings);
}

// Header names in the order the server received them, duplicates kept, so a test can compare the
// agent's full header order.
std::vector<std::string> header_names(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers)
    names.push_back(h.first);
  return names;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Aggregate order is method, url, headers, body; max_body_bytes keeps its default of
  // kMaxJsonBodyBytes. The path is appended to the server's base URL, so a query string rides
  // along in it.
  HttpReply send(HttpMethod method, const std::string& path, HeaderList headers = {},
                 std::optional<std::string> body = std::nullopt) {
    return agent_->send(
        HttpRequest{method, server_.base_url() + path, std::move(headers), std::move(body)});
  }
  // Uses EXPECT because ASSERT only works in void functions. On an empty log it records the
  // failure and returns an empty RecordedRequest, so the caller's checks fail instead of reading
  // past the end.
  RecordedRequest last_request() {
    auto all = server_.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? RecordedRequest{} : all.back();
  }

  FakeDxTradeServer server_;
  // One agent for the whole test, so cookies taken from /login reach later requests and an idle
  // connection can be reused.
  std::shared_ptr<HttpAgent> agent_ = test_agent();
};

// Host and User-Agent come first, then the request's headers in list order, not sorted (Zeta
// before Alpha), and Content-Length last because a body is present. X-Empty shows that an empty
// value is sent rather than dropped.
TEST_F(HttpClientTest, SendsHeadersInListOrderAfterHostAndUserAgent) {
  server_.answer("/h", FakeAnswer::text(200, "fine"));
  HeaderList headers = {{"Content-Type", "application/json; charset=UTF-8"},
                        {"Accept", "*/*"},
                        {"X-Empty", ""},
                        {"Zeta", "1"},
                        {"Alpha", "2"}};
  auto reply = send(HttpMethod::Post, "/h", headers, std::string("{}"));
  ASSERT_TRUE(reply.ok()) << reply.failure_description();
  auto r = last_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(header_names(r),
            (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Accept", "X-Empty",
                                      "Zeta", "Alpha", "Content-Length"}));
  EXPECT_EQ(r.header("User-Agent"), kAgentName);
  EXPECT_EQ(r.header("X-Empty"), "");
  // The body "{}" is two bytes.
  EXPECT_EQ(r.header("Content-Length"), "2");
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(reply.response->status, 200);
  EXPECT_EQ(reply.response->body, "fine");
}

// An absent body and an empty body differ: nullopt sends no Content-Length even for POST, while
// the empty string sends "0". The PUT body {"a":1} is 7 bytes.
TEST_F(HttpClientTest, ContentLengthOnlyForRequestsWithBody) {
  struct Case {
    const char* name;
    HttpMethod method;
    std::optional<std::string> body;
    const char* wire_method;
    std::optional<std::string> content_length;
  };
  const Case cases[] = {
      {"get", HttpMethod::Get, std::nullopt, "GET", std::nullopt},
      {"delete", HttpMethod::Delete, std::nullopt, "DELETE", std::nullopt},
      {"post without body", HttpMethod::Post, std::nullopt, "POST", std::nullopt},
      {"post empty text", HttpMethod::Post, std::string(), "POST", "0"},
      {"put with body", HttpMethod::Put, std::string("{\"a\":1}"), "PUT", "7"},
  };
  // One answer for /b serves every case, and cases run one after another, so last_request is
  // always the one just sent.
  server_.answer("/b", FakeAnswer::text(200, ""));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send(c.method, "/b", {{"Accept", "*/*"}}, c.body);
    ASSERT_TRUE(reply.ok()) << reply.failure_description();
    auto r = last_request();
    EXPECT_EQ(r.method, c.wire_method);
    EXPECT_EQ(r.header("Content-Length"), c.content_length);
    EXPECT_EQ(r.body, c.body.value_or(""));
    // The client adds nothing of its own beyond Host, User-Agent and Content-Length.
    EXPECT_FALSE(r.header("Content-Type").has_value());
    // With neither Expect nor Transfer-Encoding present, the body goes with its declared length
    // and nothing else.
    EXPECT_FALSE(r.header("Expect").has_value());
    EXPECT_FALSE(r.header("Transfer-Encoding").has_value());
    // Exactly one Accept value shows the agent does not add its own beside the request's.
    EXPECT_EQ(r.header_values("Accept"), std::vector<std::string>{"*/*"});
  }
}

// With an empty jar, a bare GET carries only the two headers the agent always adds.
TEST_F(HttpClientTest, NoAcceptHeaderUnlessTheRequestSetsOne) {
  server_.answer("/a", FakeAnswer::text(200, ""));
  ASSERT_TRUE(send(HttpMethod::Get, "/a").ok());
  EXPECT_EQ(header_names(last_request()), (std::vector<std::string>{"Host", "User-Agent"}));
}

TEST_F(HttpClientTest, OneCookieHeaderJoinsTheJarAndTheRequestsOwn) {
  FakeAnswer login = FakeAnswer::text(200, "");
  login.headers = {{"Set-Cookie", "sid=abc; Path=/; HttpOnly"}, {"Set-Cookie", "lang=en; Path=/"}};
  server_.answer("/login", login);
  server_.answer("/api", FakeAnswer::text(200, ""));

  // Before any cookie is stored, the request's empty Cookie header passes through as one empty
  // value.
  ASSERT_TRUE(send(HttpMethod::Get, "/api", {{"Cookie", ""}}).ok());
  EXPECT_EQ(last_request().header_values("Cookie"), std::vector<std::string>{""});

  // Both Set-Cookie headers stay in arrival order, and the lower-case lookup still finds them.
  // /login has the request's own origin, so own_origin_set_cookies holds the same two.
  auto reply = send(HttpMethod::Get, "/login");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.response->header_values("set-cookie"),
            (std::vector<std::string>{"sid=abc; Path=/; HttpOnly", "lang=en; Path=/"}));
  EXPECT_EQ(reply.response->own_origin_set_cookies, reply.response->header_values("set-cookie"));

  // The request's own Cookie header keeps its place and takes the jar's cookies in.
  ASSERT_TRUE(
      send(HttpMethod::Get, "/api", {{"Accept", "*/*"}, {"Cookie", "mine=1; sid=old"}, {"Z", "1"}})
          .ok());
  auto r = last_request();
  // The jar's cookies come first (sid=abc; lang=en), then the request's pairs whose names the jar
  // lacks. So mine=1 stays and sid=old is dropped, and the header keeps its place between Accept
  // and Z.
  EXPECT_EQ(r.header_values("Cookie"), std::vector<std::string>{"sid=abc; lang=en; mine=1"});
  EXPECT_EQ(header_names(r),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "Cookie", "Z"}));

  // Without one of its own, the jar's comes after the request's headers.
  ASSERT_TRUE(send(HttpMethod::Get, "/api", {{"Accept", "*/*"}}).ok());
  // Without a Cookie header of its own, the jar's goes after the request's headers.
  r = last_request();
  EXPECT_EQ(r.header_values("Cookie"), std::vector<std::string>{"sid=abc; lang=en"});
  EXPECT_EQ(header_names(r), (std::vector<std::string>{"Host", "User-Agent", "Accept", "Cookie"}));
}

// Builds a chain /r1 → /r2 → … → /r6, each hop setting a cookie. From /r2 it takes four redirects
// (r3, r4, r5, r6), which the default max_redirects of 4 allows. From /r1 the fifth redirect
// fails, with no response at all.
TEST_F(HttpClientTest, FollowsFourRedirectsAndFailsOnTheFifth) {
  for (int i = 1; i <= 5; ++i) {
    FakeAnswer hop = FakeAnswer::redirect("/r" + std::to_string(i + 1));
    hop.headers.emplace_back("Set-Cookie", "hop" + std::to_string(i) + "=1");
    server_.answer("/r" + std::to_string(i), hop);
  }
  FakeAnswer end = FakeAnswer::text(200, "end");
  end.headers = {{"Set-Cookie", "final=1"}};
  server_.answer("/r6", end);

  auto four = send(HttpMethod::Get, "/r2");
  ASSERT_TRUE(four.ok()) << four.failure_description();
  EXPECT_EQ(four.response->url, server_.base_url() + "/r6");
  EXPECT_EQ(four.response->body, "end");
  // Only the final answer's headers are kept, so the hop cookies never show in header_values.
  EXPECT_EQ(four.response->header_values("Set-Cookie"), std::vector<std::string>{"final=1"});

  auto five = send(HttpMethod::Get, "/r1");
  ASSERT_FALSE(five.response.has_value());
  EXPECT_NE(five.transport_error.find("Maximum (4) redirects followed"), std::string::npos)
      << five.transport_error;
  // The error text names the URL, as every transport error does.
  EXPECT_NE(five.transport_error.find(server_.base_url()), std::string::npos);
}

// A redirected POST goes on as a GET without body: the server's last request is GET /new with an
// empty body.
TEST_F(HttpClientTest, PostRedirectedWith302GoesOnAsGet) {
  server_.answer("/old", FakeAnswer::redirect("/new"));
  server_.answer("/new", FakeAnswer::text(200, "moved"));
  auto reply = send(HttpMethod::Post, "/old", {{"Content-Type", "text/plain"}}, std::string("x"));
  ASSERT_TRUE(reply.ok());
  auto r = last_request();
  EXPECT_EQ(r.path, "/new");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.body, "");
}

// A 500 is an answer, not a transport failure. ok() is false and failing_status() true, while
// status, body, headers and the URL with its query are all kept.
TEST_F(HttpClientTest, FailingStatusStillCarriesTheAnswer) {
  FakeAnswer oops = FakeAnswer::text(500, "oops");
  oops.headers = {{"X-Trace", "t1"}, {"Set-Cookie", "a=1"}};
  server_.answer("/fail", oops);
  auto reply = send(HttpMethod::Get, "/fail?x=1");
  EXPECT_FALSE(reply.ok());
  ASSERT_TRUE(reply.failing_status());
  EXPECT_EQ(reply.response->status, 500);
  EXPECT_EQ(reply.response->url, server_.base_url() + "/fail?x=1");
  EXPECT_EQ(reply.response->body, "oops");
  EXPECT_EQ(reply.response->header_values("x-trace"), std::vector<std::string>{"t1"});
  EXPECT_EQ(reply.failure_description(), server_.base_url() + "/fail?x=1: status code 500");
}

// The connection to the loopback port fails, so there is no response. failure_description then
// equals transport_error, which names the URL and carries the connect error text.
TEST(HttpClientTransportTest, RefusedConnectionIsATransportFailure) {
  auto agent = test_agent();
  const std::string url =
      "http://127.0.0.1:" + std::to_string(tidedesk::testing::closed_loopback_port()) + "/x";
  auto reply = agent->send(HttpRequest{HttpMethod::Get, url, {}, std::nullopt});
  EXPECT_FALSE(reply.response.has_value());
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(reply.failure_description(), reply.transport_error);
  EXPECT_NE(reply.transport_error.find(url), std::string::npos);
  EXPECT_NE(reply.transport_error.find("Couldn't connect to server"), std::string::npos)
      << reply.transport_error;
}

// The raw answer promises 100 body bytes but carries 16. The agent reports this as a transport
// failure, not as a short body.
TEST_F(HttpClientTest, AnswerCutShortIsATransportFailure) {
  FakeAnswer cut;
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a few bytes";
  server_.answer("/cut", cut);
  auto reply = send(HttpMethod::Get, "/cut");
  EXPECT_FALSE(reply.response.has_value());
  EXPECT_FALSE(reply.transport_error.empty());
}

// CR LF inside a value would put an X-Evil header of its own on the wire. The agent refuses before
// sending, so the server records no request at all.
TEST_F(HttpClientTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
  server_.answer("/x", FakeAnswer::text(200, ""));
  auto reply = send(HttpMethod::Get, "/x", {{"X-CSRF-Token", "a\r\nX-Evil: 1"}});
  EXPECT_FALSE(reply.response.has_value());
  EXPECT_NE(reply.transport_error.find("invalid header"), std::string::npos);
  EXPECT_TRUE(server_.requests().empty());
}

// gzip, x-gzip and GZIP (coding compared without case) are decoded, while br is handed over as
// received. The request's own Accept-Encoding goes out unchanged even though it names codings the
// agent does not decode.
TEST_F(HttpClientTest, DecodesGzipAndHandsOtherCodingsOver) {
  struct Case {
    const char* name;
    const char* coding;
    bool compress;
    std::string expected;
  };
  const std::string text = "{\"hello\":\"world\"}";
  const Case cases[] = {
      {"gzip", "gzip", true, text},
      {"x-gzip", "x-gzip", true, text},
      {"upper case", "GZIP", true, text},
      {"unknown coding", "br", false, "raw-bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAnswer a;
    // Only compressed cases carry the JSON text. The br case sends plain bytes, so handing them
    // over unchanged is visible.
    a.body = c.compress ? text : "raw-bytes";
    a.gzip = c.compress;
    a.headers = {{"Content-Encoding", c.coding}};
    server_.answer("/z", a);
    auto reply = send(HttpMethod::Get, "/z", {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    ASSERT_TRUE(reply.ok()) << reply.failure_description();
    auto body = read_body_text(*reply.response);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body.value(), c.expected);
    EXPECT_EQ(last_request().header("Accept-Encoding"), "gzip, deflate, br, zstd");
  }
}

// The answer claims gzip but is not, yet send still succeeds. Both readers then fail: text with an
// Io error, JSON with the "Failed to read JSON: " prefix, which rfind(…, 0) == 0 checks as a
// starts-with test.
TEST_F(HttpClientTest, BrokenGzipBodyCannotBeRead) {
  FakeAnswer a = FakeAnswer::text(200, "definitely not gzip");
  a.headers = {{"Content-Encoding", "gzip"}};
  server_.answer("/bad", a);
  auto reply = send(HttpMethod::Get, "/bad");
  ASSERT_TRUE(reply.ok());
  auto text = read_body_text(*reply.response);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().is<CoreError::Io>());
  auto json = read_body_json(*reply.response);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().get_if<CoreError::Io>()->message.rfind("Failed to read JSON: ", 0), 0u);
}

// json_of_size(n) wraps n−2 letters in quotes, so the document is exactly n bytes. max_body_bytes
// defaults to the JSON limit, so neither transfer is cut. Only the text reader's 10 MiB limit
// separates the two answers.
TEST_F(HttpClientTest, TextReadStopsAtTenMebibytesJsonReadDoesNot) {
  // A JSON string document whose size is exactly the limit, then one byte more.
  auto json_of_size = [](std::size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; };
  server_.answer("/limit", FakeAnswer::text(200, json_of_size(kMaxTextBodyBytes)));
  server_.answer("/big", FakeAnswer::text(200, json_of_size(kMaxTextBodyBytes + 1)));

  auto at_limit = send(HttpMethod::Get, "/limit");
  ASSERT_TRUE(at_limit.ok());
  auto text = read_body_text(*at_limit.response);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value().size(), kMaxTextBodyBytes);

  auto big = send(HttpMethod::Get, "/big");
  ASSERT_TRUE(big.ok());
  auto too_long = read_body_text(*big.response);
  ASSERT_FALSE(too_long.ok());
  EXPECT_TRUE(too_long.error().is<CoreError::Io>());
  auto json = read_body_json(*big.response);
  ASSERT_TRUE(json.ok()) << json.error().message();
  // kMaxTextBodyBytes + 1 bytes minus the two quotes leaves kMaxTextBodyBytes − 1 letters.
  EXPECT_EQ(json.value().get<std::string>().size(), kMaxTextBodyBytes - 1);
}

// An empty body, non-JSON, text after a complete document, and a truncated document each fail as
// InvalidData. Leading and trailing blanks and line ends are accepted.
TEST(HttpBodyTest, JsonReadFailures) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"empty", ""}, {"not json", "<html>"}, {"trailing text", "{} x"}, {"cut", "{\"a\":"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r;
    r.status = 200;
    r.body = c.body;
    auto json = read_body_json(r);
    ASSERT_FALSE(json.ok());
    const auto* io = json.error().get_if<CoreError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind, IoErrorKind::InvalidData);
    EXPECT_EQ(io->message.rfind("Failed to read JSON: ", 0), 0u) << io->message;
    // Longer than the prefix means the reader's own text follows it.
    EXPECT_GT(io->message.size(), std::string("Failed to read JSON: ").size());
  }
  HttpResponse spaced;
  spaced.body = " \n{\"a\":1}\r\n ";
  auto ok = read_body_json(spaced);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value()["a"], 1);
}

// Each case checks that utf8_lossy and read_body_text agree. A truncated sequence becomes one
// replacement even when it spans two bytes. Overlong, surrogate and out-of-range forms become one
// replacement per byte (2, 3 and 4), and ASCII after a bad byte is kept.
TEST(HttpBodyTest, InvalidUtf8IsReplaced) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // r is the text each replaced piece becomes. The "invalid lead" literal is split so the letter a
  // is not read as part of the hex escape.
  const Case cases[] = {
      {"ascii", "plain", "plain"},
      {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"truncated three-byte", "a\xE2\x82z", "a" + r + "z"},
      {"truncated at end", "a\xF0\x9F\x98", "a" + r},
      {"overlong", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"invalid lead",
       "\xFF"
       "a",
       r + "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    HttpResponse resp;
    resp.body = c.in;
    // Calls value() without checking ok(), since a text read of these short bodies is expected to
    // succeed.
    EXPECT_EQ(read_body_text(resp).value(), c.out);
  }
}

// The blank and the non-ASCII bytes are percent-encoded, while the existing %41, + and | stay as
// written, so already-encoded text is not encoded twice.
TEST_F(HttpClientTest, EncodesOnlyWhatAUrlCannotHold) {
  server_.answer("/api/suggest", FakeAnswer::text(200, ""));
  ASSERT_TRUE(send(HttpMethod::Get, "/api/suggest?text=a b\xC3\xA9&x=%41+|").ok());
  EXPECT_EQ(last_request().target, "/api/suggest?text=a%20b%C3%A9&x=%41+|");
}

// A GET, a POST with a body and another GET all use one connection, and the server sees only one.
// A request with a body does not stop reuse.
TEST_F(HttpClientTest, ReusesTheIdleConnection) {
  server_.answer("/k", FakeAnswer::text(200, "1"));
  ASSERT_TRUE(send(HttpMethod::Get, "/k").ok());
  ASSERT_TRUE(send(HttpMethod::Post, "/k", {}, std::string("x")).ok());
  ASSERT_TRUE(send(HttpMethod::Get, "/k").ok());
  auto all = server_.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].connection, all[1].connection);
  EXPECT_EQ(all[1].connection, all[2].connection);
  EXPECT_EQ(server_.connections(), 1);
}

// Every proxy variable in both cases points at a second server, and no_proxy is emptied so nothing
// exempts the target. The agent is built after setenv, so reading them at construction would also
// show.
TEST(HttpClientProxyTest, ProxyVariablesAreIgnored) {
  FakeDxTradeServer target;
  FakeDxTradeServer proxy;
  target.answer("/p", FakeAnswer::text(200, "direct"));
  proxy.answer("/p", FakeAnswer::text(200, "via proxy"));
  const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                         "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  for (const char* name : names)
    ::setenv(name, proxy.base_url().c_str(), 1);
  ::setenv("no_proxy", "", 1);
  ::setenv("NO_PROXY", "", 1);

  auto agent = test_agent();
  auto reply =
      agent->send(HttpRequest{HttpMethod::Get, target.base_url() + "/p", {}, std::nullopt});

  // The variables are unset before any ASSERT, which may return early, so they cannot leak into
  // later tests.
  for (const char* name : names)
    ::unsetenv(name);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ASSERT_TRUE(reply.ok()) << reply.failure_description();
  EXPECT_EQ(reply.response->body, "direct");
  EXPECT_EQ(target.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace tidedesk::platform
