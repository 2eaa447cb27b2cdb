/*
 * Tests DxTradeBroker against a fake server on the loopback interface. The checks cover the exact
 * list and order of the REST headers, the bodies of order, close, subscribe and history requests,
 * how failing statuses and unreadable bodies map to errors, and the "[order]" diagnostic lines.
 * They also cover the switch's effect on the account and the cookies, and concurrent use from
 * several threads. The fixture builds brokers that share one agent, and with it one cookie jar,
 * with the defaults token "tok", tracking id "trk" and cookie sid=abc. A fixed UUID source makes
 * the request ids predictable. The debug-gated lines are checked in a child process started from
 * this test binary.
 */
#include "core/dxtrade/dxtrade_broker.h"

#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/debug.h"
#include "core/base/output.h"
#include "testing/child_entry.h"
#include "testing/fake_dxtrade_server.h"
#include "testing/process.h"
#include "testing/testing_support.h"

namespace tidedesk::dxtrade {
namespace {

using platform::HeaderList;
using tidedesk::testing::FakeAnswer;
using tidedesk::testing::FakeDxTradeServer;
using tidedesk::testing::RecordedRequest;

// A UUID whose request-id number is 1042.
UuidBytes fixed_uuid() {
  UuidBytes u{};
  u[15] = 42;
  return u;
}

// The 16 REST headers as the server should see them after Host and User-Agent.
HeaderList rest_headers(const std::string& base, const std::string& token,
                        const std::string& tracking, const std::string& cookie) {
  // The token and the tracking-id headers are listed even when empty, as is the Cookie header.
  return {
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"X-Requested-With", "XMLHttpRequest"},
      {"X-CSRF-Token", token},
      {"X-Atmosphere-tracking-id", tracking},
      {"Sec-CH-UA", R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")"},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", "\"Linux\""},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Origin", base},
      {"Referer", base + "/"},
      {"Cookie", cookie},
  };
}

// The request's headers without Host, User-Agent and Content-Length.
HeaderList own_headers(const RecordedRequest& r) {
  // Drops the headers the agent adds itself; Content-Length appears only on requests with a body.
  HeaderList out;
  for (const auto& h : r.headers) {
    if (h.first == "Host" || h.first == "User-Agent" || h.first == "Content-Length")
      continue;
    out.push_back(h);
  }
  return out;
}

// A base URL on 127.0.0.1 where nothing listens.
std::string ClosedBaseUrl() {
  // Requests to this port fail in transport, which the tests use to reach the paths where no
  // answer arrives.
  return "http://127.0.0.1:" + std::to_string(tidedesk::testing::closed_loopback_port());
}

class DxTradeBrokerTest : public ::testing::Test {
 protected:
  std::shared_ptr<DxTradeBroker> make_broker(std::string base, std::optional<std::string> account,
                                             CookieMap cookies = {{"sid", "abc"}},
                                             std::string token = "tok",
                                             std::string tracking = "trk") {
    DxTradeBrokerFields fields;
    // All brokers of a test share agent_, and with it the jar that keeps cookies set by REST
    // answers.
    fields.agent = agent_;
    fields.base_url = std::move(base);
    fields.csrf_token = std::move(token);
    fields.tracking_id = std::move(tracking);
    fields.cookies = std::move(cookies);
    fields.account_id = std::move(account);
    auto broker = std::make_shared<DxTradeBroker>(std::move(fields));
    // With fixed_uuid the order request ids come out as "gwt-uid-1042-" plus the tracking id.
    broker->set_uuid_source(fixed_uuid);
    return broker;
  }
  std::shared_ptr<DxTradeBroker> broker(std::optional<std::string> account = "ACC1") {
    return make_broker(server_.base_url(), std::move(account));
  }

  FakeDxTradeServer server_;
  std::shared_ptr<platform::HttpAgent> agent_ = platform::make_http_agent(dxtrade_agent_settings());
};

TEST_F(DxTradeBrokerTest, SendsTheSixteenHeadersInOrder) {
  server_.answer("/api/orders/cancel", FakeAnswer::text(200, "cancelled"));
  auto result = broker()->cancel_order("ACC9", "77");
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result.value(), "cancelled");

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "DELETE");
  EXPECT_EQ(r.target, "/api/orders/cancel?accountId=ACC9&orderChainId=77");
  // Host and User-Agent come first, then the sixteen REST headers in their fixed order.
  HeaderList expected = {{"Host", "127.0.0.1:" + std::to_string(server_.port())},
                         {"User-Agent", std::string(kDxTradeUserAgent)}};
  for (auto& h : rest_headers(server_.base_url(), "tok", "trk", "sid=abc"))
    expected.push_back(h);
  // Exact equality also shows that a bodiless DELETE carries no Content-Length.
  EXPECT_EQ(r.headers, expected);
}

TEST_F(DxTradeBrokerTest, EmptyTokenTrackingIdAndCookiesAreStillSent) {
  server_.answer("/api/suggest", FakeAnswer::json(R"({"suggests":[]})"));
  auto b = make_broker(server_.base_url(), std::nullopt, {}, "", "");
  ASSERT_TRUE(b->search_symbols("A").ok());
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(own_headers(reqs[0]), rest_headers(server_.base_url(), "", "", ""));
}

TEST_F(DxTradeBrokerTest, CookiesOfTheSessionAndOfRestAnswersGoInOneCookieLine) {
  FakeAnswer login = FakeAnswer::json(R"({"loginInfoTO":{"successful":true}})");
  login.headers = {{"Set-Cookie", "sid=s1; Path=/; HttpOnly"}};
  server_.answer("/api/auth/login", login);
  // The login goes straight through the agent, so its jar holds sid=s1 as well as the map
  // store_set_cookies fills from the answer.
  auto reply = agent_->send({platform::HttpMethod::Post,
                             server_.base_url() + "/api/auth/login",
                             {{"Content-Type", "application/json"}},
                             std::string("{}")});
  ASSERT_TRUE(reply.ok());
  CookieMap cookies;
  store_set_cookies(cookies, *reply.response);

  // A REST answer's cookie is kept only by the agent's jar.
  FakeAnswer cancelled = FakeAnswer::text(200, "");
  cancelled.headers = {{"Set-Cookie", "route=r2"}};
  server_.answer("/api/orders/cancel", cancelled);
  auto b = make_broker(server_.base_url(), "A", cookies);
  for (const char* order : {"1", "2"})
    ASSERT_TRUE(b->cancel_order("A", order).ok());
  auto sent = server_.requests_to("/api/orders/cancel");
  ASSERT_EQ(sent.size(), 2u);
  // The first cancel sends only the map's cookie; route=r2 is set by its answer.
  EXPECT_EQ(sent[0].header_values("Cookie"), std::vector<std::string>{"sid=s1"});
  // The jar's cookie joins the map's in the same Cookie line, not in a second header.
  EXPECT_EQ(sent[1].header_values("Cookie"), std::vector<std::string>{"sid=s1; route=r2"});
  // In the connector's place: the last of its headers.
  EXPECT_EQ(sent[1].headers.back().first, "Cookie");
}

TEST_F(DxTradeBrokerTest, PlaceOrderBodies) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::string side;
    std::string order_type;
    double quantity;
    std::optional<double> limit_price;
    std::optional<std::string> position_effect;
    std::optional<std::string> instrument_id;
    std::string legs;  // the text of the one leg
    std::string quantity_text;
    std::string limit_text;  // "" for no limitPrice member
  };
  const std::string leg_tail = R"("ratioQuantity":1,"symbol":"AAPL"})";
  const std::string opening = R"({"positionEffect":"OPENING",)" + leg_tail;
  // Worked quantities: BUY sends the absolute value and SELL its negative, so SELL 100 gives -100
  // and BUY -3 gives 3. Zero prints as "0.0" or "-0.0" and NaN as null. A lower-case "sell" counts
  // as a buy. limitPrice appears only for an upper-case LIMIT or STOP_LIMIT with a price.
  // instrumentId appears only when the text parses as a 64-bit integer, so "+7" gives 7 and "12ab"
  // nothing.
  const Case cases[] = {
      {"buy 100", "BUY", "MARKET", 100, std::nullopt, std::nullopt, std::nullopt, opening, "100",
       ""},
      {"sell 100", "SELL", "MARKET", 100, std::nullopt, std::nullopt, std::nullopt, opening, "-100",
       ""},
      {"sell -2.5", "SELL", "MARKET", -2.5, std::nullopt, std::nullopt, std::nullopt, opening,
       "-2.5", ""},
      {"buy -3", "BUY", "MARKET", -3, std::nullopt, std::nullopt, std::nullopt, opening, "3", ""},
      {"buy zero", "BUY", "MARKET", 0, std::nullopt, std::nullopt, std::nullopt, opening, "0.0",
       ""},
      {"sell zero", "SELL", "MARKET", 0, std::nullopt, std::nullopt, std::nullopt, opening, "-0.0",
       ""},
      {"nan", "BUY", "MARKET", nan, std::nullopt, std::nullopt, std::nullopt, opening, "null", ""},
      {"lower-case sell", "sell", "MARKET", 4, std::nullopt, std::nullopt, std::nullopt, opening,
       "4", ""},
      {"limit 150", "BUY", "LIMIT", 1, 150.0, std::nullopt, std::nullopt, opening, "1",
       R"("limitPrice":150.0,)"},
      {"stop limit", "BUY", "STOP_LIMIT", 1, 9.75, std::nullopt, std::nullopt, opening, "1",
       R"("limitPrice":9.75,)"},
      {"market with price", "BUY", "MARKET", 1, 150.0, std::nullopt, std::nullopt, opening, "1",
       ""},
      {"limit without price", "BUY", "LIMIT", 1, std::nullopt, std::nullopt, std::nullopt, opening,
       "1", ""},
      {"lower-case limit", "BUY", "limit", 1, 150.0, std::nullopt, std::nullopt, opening, "1", ""},
      {"instrument id", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "12345",
       R"({"instrumentId":12345,"positionEffect":"OPENING",)" + leg_tail, "1", ""},
      {"instrument id with plus", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "+7",
       R"({"instrumentId":7,"positionEffect":"OPENING",)" + leg_tail, "1", ""},
      {"instrument id minus zero", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "-0",
       R"({"instrumentId":0,"positionEffect":"OPENING",)" + leg_tail, "1", ""},
      {"instrument id with letters", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "12ab",
       opening, "1", ""},
      {"instrument id beyond 64 bits", "BUY", "MARKET", 1, std::nullopt, std::nullopt,
       "99999999999999999999", opening, "1", ""},
      {"closing", "BUY", "MARKET", 1, std::nullopt, "CLOSING", std::nullopt,
       R"({"positionEffect":"CLOSING",)" + leg_tail, "1", ""},
      {"empty position effect stays empty", "BUY", "MARKET", 1, std::nullopt, "", std::nullopt,
       R"({"positionEffect":"",)" + leg_tail, "1", ""},
  };
  server_.answer("/api/prospectiveMetrics/orders/single", FakeAnswer::text(200, "ok"));
  server_.answer("/api/orders/single", FakeAnswer::text(200, "{\"orderId\":1}"));
  auto b = broker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps every request across cases, so each case looks only at the ones after this
    // count.
    std::size_t before = server_.requests().size();
    ::testing::internal::CaptureStderr();
    auto result = b->place_order("AAPL", c.side, c.order_type, c.quantity, c.limit_price, "GTC",
                                 c.position_effect, c.instrument_id);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result.value(), "{\"orderId\":1}");

    // Members come in alphabetical order, with the optional limitPrice between legs and orderSide.
    const std::string body =
        R"({"accountId":"ACC1","directExchange":false,"legs":[)" + c.legs + "]," + c.limit_text +
        R"("orderSide":")" + c.side + R"(","orderType":")" + c.order_type + R"(","quantity":)" +
        c.quantity_text + R"(,"requestId":"gwt-uid-1042-trk","timeInForce":"GTC"})";
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    const RecordedRequest& pre = reqs[before];
    const RecordedRequest& order = reqs[before + 1];
    EXPECT_EQ(pre.method, "POST");
    EXPECT_EQ(pre.target, "/api/prospectiveMetrics/orders/single");
    EXPECT_EQ(order.method, "POST");
    EXPECT_EQ(order.target, "/api/orders/single");
    EXPECT_EQ(pre.body, body);
    EXPECT_EQ(order.body, body);
    // Content-Length is the body's size in bytes.
    EXPECT_EQ(order.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(own_headers(pre), rest_headers(server_.base_url(), "tok", "trk", "sid=abc"));
    EXPECT_EQ(own_headers(order), own_headers(pre));
    const std::string base = server_.base_url();
    // Standard error gets exactly four lines per order, whatever the debug switch says.
    EXPECT_EQ(err, "[order] payload: " + body + "\n[order] POST " + base +
                       "/api/prospectiveMetrics/orders/single (pre-check)\n"
                       "[order] pre-check response: ok\n[order] POST " +
                       base + "/api/orders/single (order)\n");
  }
}

TEST_F(DxTradeBrokerTest, PreCheckFailureStillPostsTheOrder) {
  server_.answer("/api/prospectiveMetrics/orders/single", FakeAnswer::text(500, "precheck down"));
  server_.answer("/api/orders/single", FakeAnswer::text(200, "placed"));
  auto b = broker(std::nullopt);
  ::testing::internal::CaptureStderr();
  auto result =
      b->place_order("X", "BUY", "MARKET", 1, std::nullopt, "DAY", std::nullopt, std::nullopt);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result.value(), "placed");
  const std::string pre_url = server_.base_url() + "/api/prospectiveMetrics/orders/single";
  EXPECT_NE(err.find("[order] pre-check failed (continuing): " + pre_url + ": status code 500\n"),
            std::string::npos)
      << err;
  // The pre-check answer's body is left out of the failure line.
  EXPECT_EQ(err.find("precheck down"), std::string::npos);
  auto orders = server_.requests_to("/api/orders/single");
  ASSERT_EQ(orders.size(), 1u);
  // No current account: the empty text.
  EXPECT_EQ(orders[0].body.rfind(R"({"accountId":"",)", 0), 0u) << orders[0].body;
}

TEST_F(DxTradeBrokerTest, PreCheckLineShowsAtMost500Characters) {
  std::string long_answer;
  for (int i = 0; i < 600; ++i)
    long_answer += "\xC3\xA9";  // 600 characters, 1200 bytes
  server_.answer("/api/prospectiveMetrics/orders/single", FakeAnswer::text(200, long_answer));
  server_.answer("/api/orders/single", FakeAnswer::text(200, ""));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(broker()->place_order("X", "BUY", "MARKET", 1, {}, "DAY", {}, {}).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  // 500 characters are the first 1000 bytes.
  EXPECT_NE(err.find("[order] pre-check response: " + long_answer.substr(0, 1000) + "\n"),
            std::string::npos);
}

TEST_F(DxTradeBrokerTest, OrderAnsweredWithAFailingStatus) {
  server_.answer("/api/prospectiveMetrics/orders/single", FakeAnswer::text(200, "ok"));
  server_.answer("/api/orders/single", FakeAnswer::text(400, "bad order"));
  ::testing::internal::CaptureStderr();
  auto result = broker()->place_order("X", "BUY", "MARKET", 1, {}, "DAY", {}, {});
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.ok());
  // The pre-check succeeded, so the order's 400 alone fails the call.
  EXPECT_EQ(result.error(),
            http_error("HTTP 400 from " + server_.base_url() + "/api/orders/single: bad order"));
}

TEST_F(DxTradeBrokerTest, PreCheckTransportFailureIsLoggedAndTheOrderFails) {
  const std::string base = ClosedBaseUrl();
  auto b = make_broker(base, "A");
  ::testing::internal::CaptureStderr();
  auto result = b->place_order("X", "BUY", "MARKET", 1, {}, "DAY", {}, {});
  std::string err = ::testing::internal::GetCapturedStderr();
  // A pre-check transport failure is logged like a failing status, and the order is still posted.
  EXPECT_NE(err.find("[order] pre-check failed (continuing): " + base +
                     "/api/prospectiveMetrics/orders/single: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[order] POST " + base + "/api/orders/single (order)\n"), std::string::npos);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is<CoreError::Http>());
}

TEST_F(DxTradeBrokerTest, TextResultsAndTheirFailures) {
  FakeAnswer bad_body = FakeAnswer::text(200, "not gzip");
  // The body claims gzip but is not, so reading it fails with an I/O error even though the status
  // is 200.
  bad_body.headers = {{"Content-Encoding", "gzip"}};
  server_.answer("/api/orders/cancel", bad_body);
  auto unreadable = broker()->cancel_order("A", "1");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().is<CoreError::Io>());

  server_.answer("/api/positions/close", FakeAnswer::text(503, "later"));
  auto failed = broker()->close_position("P", "S");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            http_error("HTTP 503 from " + server_.base_url() + "/api/positions/close: later"));
}

TEST_F(DxTradeBrokerTest, ClosePositionBody) {
  server_.answer("/api/positions/close", FakeAnswer::text(200, "closed"));
  UuidBytes second{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef,
                   0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  struct Case {
    const char* name;
    std::optional<std::string> account;
    std::string key;
  };
  const Case cases[] = {
      {"with account", "ACC1", R"({"accountId":"ACC1","positionCode":"PC","symbol":"EUR/USD"})"},
      {"without account", std::nullopt, R"({"positionCode":"PC","symbol":"EUR/USD"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = broker(c.account);
    int calls = 0;
    // Odd calls return fixed_uuid and even calls return second, matching the two draws
    // close_position makes.
    b->set_uuid_source([&] { return ++calls % 2 == 1 ? fixed_uuid() : second; });
    auto result = b->close_position("PC", "EUR/USD");
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result.value(), "closed");
    const RecordedRequest r = server_.requests().back();
    EXPECT_EQ(r.method, "POST");
    // The request id's number comes from the first UUID and its tail from the second UUID's text.
    EXPECT_EQ(r.body, R"({"positionKey":)" + c.key +
                          R"(,"requestId":"gwt-uid-1042-12345678-9abc-4def-8001-020304050607"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
    // Only one Content-Type header goes out, the one from the REST list.
    EXPECT_EQ(r.header_values("Content-Type").size(), 1u);
  }
}

TEST_F(DxTradeBrokerTest, SearchSymbols) {
  server_.answer("/api/suggest",
                 FakeAnswer::json(R"({"suggests":[{"id":42,"name":"AAPL","description":"Apple",)"
                                  R"("type":"STOCK"},{"id":"X1"},{"id":null,"name":"N"}]})"));
  auto matches = broker()->search_symbols("a b");
  ASSERT_TRUE(matches.ok()) << matches.error().message();
  // A numeric id 42 becomes the text "42". Missing members and a null id become std::nullopt.
  EXPECT_EQ(matches.value(),
            (std::vector<SymbolMatch>{{"42", "AAPL", "Apple", "STOCK"},
                                      {"X1", std::nullopt, std::nullopt, std::nullopt},
                                      {std::nullopt, "N", std::nullopt, std::nullopt}}));
  const RecordedRequest r = server_.requests().back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/suggest?text=a%20b");
  // A GET without a body has no Content-Length.
  EXPECT_FALSE(r.header("Content-Length").has_value());
}

TEST_F(DxTradeBrokerTest, JsonAnswersThatFail) {
  struct Case {
    const char* name;
    std::string path;
    FakeAnswer answer;
    std::string io_contains;  // for CoreError::Io
    std::string http_text;    // for CoreError::Http
  };
  const std::string base = server_.base_url();
  // Parse failures must be CoreError::Io of kind InvalidData with the "Failed to read JSON: "
  // prefix. A failing status must be CoreError::Http carrying the full target and the body.
  const Case cases[] = {
      {"suggests null", "/api/suggest", FakeAnswer::json(R"({"suggests":null})"),
       "Failed to read JSON: invalid type: unit value, expected a sequence", ""},
      {"suggest not json", "/api/suggest", FakeAnswer::text(200, "<html>"),
       "Failed to read JSON: ", ""},
      {"suggest failing status", "/api/suggest", FakeAnswer::text(500, "oops"), "",
       "HTTP 500 from " + base + "/api/suggest?text=q: oops"},
      {"instrument duplicate key", "/api/instruments/info",
       FakeAnswer::json(R"({"symbol":"A","precision":2,"symbol":"B"})"),
       "Failed to read JSON: duplicate field `symbol`", ""},
      {"instrument trailing text", "/api/instruments/info", FakeAnswer::json(R"({} {})"),
       "Failed to read JSON: ", ""},
      {"instrument failing status", "/api/instruments/info", FakeAnswer::text(404, "none"), "",
       "HTTP 404 from " + base +
           "/api/instruments/info?symbol=q&timezoneOffset=-300&withExDividends=true: none"},
  };
  auto b = broker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // answer replaces the route's earlier answer, so each case sees only its own.
    server_.answer(c.path, c.answer);
    std::optional<CoreError> error;
    if (c.path == "/api/suggest") {
      auto r = b->search_symbols("q");
      ASSERT_FALSE(r.ok());
      error = r.error();
    } else {
      auto r = b->instrument_details("q");
      ASSERT_FALSE(r.ok());
      error = r.error();
    }
    if (!c.http_text.empty()) {
      EXPECT_EQ(*error, http_error(c.http_text));
      continue;
    }
    const auto* io = error->get_if<CoreError::Io>();
    ASSERT_NE(io, nullptr) << error->message();
    EXPECT_EQ(io->kind, IoErrorKind::InvalidData);
    EXPECT_EQ(io->message.rfind(c.io_contains, 0), 0u) << io->message;
  }
}

TEST_F(DxTradeBrokerTest, InstrumentDetails) {
  FakeAnswer a = FakeAnswer::json(R"({"id":7,"symbol":"AAPL","precision":2,"lotSize":1.5})");
  // The gzip-encoded answer is decoded before it is parsed.
  a.gzip = true;
  server_.answer("/api/instruments/info", a);
  auto instrument = broker()->instrument_details("AAPL");
  ASSERT_TRUE(instrument.ok()) << instrument.error().message();
  Instrument expected;
  expected.id = "7";
  expected.symbol = "AAPL";
  expected.precision = 2;
  expected.lotSize = 1.5;
  EXPECT_EQ(instrument.value(), expected);
  EXPECT_EQ(server_.requests().back().target,
            "/api/instruments/info?symbol=AAPL&timezoneOffset=-300&withExDividends=true");
}

TEST_F(DxTradeBrokerTest, SwitchAnsweredWithForbiddenStillSwitches) {
  FakeAnswer denied = FakeAnswer::text(403, "denied");
  // The forbidden answer still sets a cookie, and the switch takes it into the broker's map.
  denied.headers = {{"Set-Cookie", "sid=new"}};
  server_.answer("/api/accounts/switch", denied);
  server_.answer("/api/prospectiveMetrics/orders/single", FakeAnswer::text(200, ""));
  server_.answer("/api/orders/single", FakeAnswer::text(200, ""));
  auto b = broker("OLD");
  ::testing::internal::CaptureStderr();
  Status status = b->switch_account("A1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[auth] switch_account got 403 for account A1: denied\n");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(b->account_id(), "A1");
  EXPECT_EQ(b->cookies(), (CookieMap{{"sid", "new"}}));
  // The switch request itself carried the cookie from before the switch.
  EXPECT_EQ(server_.requests().back().header_values("Cookie").back(), "sid=abc");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(b->place_order("X", "BUY", "MARKET", 1, {}, "DAY", {}, {}).ok());
  ::testing::internal::GetCapturedStderr();
  const RecordedRequest order = server_.requests().back();
  // The order after the switch uses the new account and the new cookie.
  EXPECT_EQ(order.body.rfind(R"({"accountId":"A1",)", 0), 0u) << order.body;
  EXPECT_EQ(order.header_values("Cookie").back(), "sid=new");
}

TEST_F(DxTradeBrokerTest, SwitchTransportFailureKeepsTheAccount) {
  auto b = make_broker(ClosedBaseUrl(), "OLD");
  Status status = b->switch_account("A1");
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is<CoreError::Http>());
  // Only a transport failure stops the switch from replacing the account.
  EXPECT_EQ(b->account_id(), "OLD");
}

TEST_F(DxTradeBrokerTest, SubscribeSucceedsAndHistoryFailsAgainstAnUnreachableServer) {
  auto b = make_broker(ClosedBaseUrl(), "A");
  // subscribe_market_data succeeds even though nothing answers; request_order_history reports the
  // failure.
  EXPECT_TRUE(b->subscribe_market_data({"AAPL"}).ok());
  Status history = b->request_order_history(0, 1);
  ASSERT_FALSE(history.ok());
  EXPECT_TRUE(history.error().is<CoreError::Http>());
}

TEST_F(DxTradeBrokerTest, SubscribeAndHistoryRequests) {
  server_.answer("/api/instruments/subscribeInstrumentSymbols", FakeAnswer::text(500, "x"));
  server_.answer("/api/marketdata", FakeAnswer::text(200, ""));
  server_.answer("/api/orders/historyToOrders", FakeAnswer::text(404, ""));
  auto b = broker();
  // An empty symbol list still sends both subscribe requests, with empty arrays.
  EXPECT_TRUE(b->subscribe_market_data({}).ok());
  // The range is passed through unchecked: from 5 to -9 goes into the query as it is.
  Status history = b->request_order_history(5, -9);
  ASSERT_FALSE(history.ok());
  EXPECT_EQ(history.error().message(), "HTTP error: HTTP 404 from " + server_.base_url() +
                                           "/api/orders/historyToOrders?from=5&to=-9: ");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  struct Expected {
    const char* method;
    const char* target;
    const char* body;
  };
  const Expected expected[] = {
      {"PUT", "/api/instruments/subscribeInstrumentSymbols", R"({"instruments":[]})"},
      {"PUT", "/api/marketdata", R"({"symbolsToAdd":[],"symbolsToRemove":[]})"},
      {"POST", "/api/orders/historyToOrders?from=5&to=-9", ""},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].target);
    EXPECT_EQ(reqs[i].method, expected[i].method);
    EXPECT_EQ(reqs[i].target, expected[i].target);
    EXPECT_EQ(reqs[i].body, expected[i].body);
    // Every one of these requests has a body, the empty history POST included, so each carries
    // Content-Length, "0" for the history request.
    EXPECT_EQ(reqs[i].header("Content-Length"), std::to_string(reqs[i].body.size()));
    EXPECT_EQ(own_headers(reqs[i]), rest_headers(server_.base_url(), "tok", "trk", "sid=abc"));
  }
}

TEST_F(DxTradeBrokerTest, OperationsWithoutRequests) {
  auto b = broker();
  auto positions = b->fetch_positions();
  ASSERT_TRUE(positions.ok());
  EXPECT_TRUE(positions.value().empty());
  auto orders = b->fetch_orders();
  ASSERT_TRUE(orders.ok());
  EXPECT_TRUE(orders.value().empty());
  EXPECT_EQ(b->broker_name(), "dxtrade");
  b->disconnect();
  EXPECT_TRUE(server_.requests().empty());

  server_.answer("/api/orders/cancel", FakeAnswer::text(200, "still here"));
  auto after = b->cancel_order("A", "1");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value(), "still here");
}

// The switch holds the cookie lock for its whole exchange: headers built while it runs wait for
// it and then carry the cookie that its answer set.
TEST_F(DxTradeBrokerTest, ConcurrentHeadersWaitForARunningSwitch) {
  FakeAnswer slow = FakeAnswer::text(200, "");
  slow.headers = {{"Set-Cookie", "sid=switched"}};
  slow.delay = std::chrono::milliseconds(200);
  server_.answer("/api/accounts/switch", slow);
  auto b = broker();
  auto switched = std::async(std::launch::async, [&] { return b->switch_account("A2").ok(); });
  // Waiting until the switch request reaches the fake ensures the switch holds the cookie lock
  // before the headers are asked for.
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(10)));
  // Blocks on the cookie lock until the switch answer, delayed 200 ms, has been stored.
  HeaderList headers = b->default_api_headers();
  EXPECT_TRUE(switched.get());
  EXPECT_EQ(headers.back(), (std::pair<std::string, std::string>{"Cookie", "sid=switched"}));
  EXPECT_EQ(b->account_id(), "A2");
}

TEST_F(DxTradeBrokerTest, ConcurrentOperationsFromSeveralThreads) {
  server_.answer("/api/accounts/switch", FakeAnswer::text(200, ""));
  server_.answer("/api/orders/cancel", FakeAnswer::text(200, "c"));
  auto b = broker();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // Even-numbered threads switch to T0 or T2 and odd ones cancel, five calls each: 20 requests
    // in all.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (t % 2 == 0) {
          if (!b->switch_account("T" + std::to_string(t)).ok())
            ++failures;
        } else if (!b->cancel_order("A", std::to_string(i)).ok()) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_.requests().size(), 20u);
  auto id = b->account_id();
  // Whichever switch finished last decides the id, so either value is accepted.
  EXPECT_TRUE(id == "T0" || id == "T2");
}

// The debug-gated lines. The switch is fixed for the life of a process, so the calls run in a
// child process (this test binary's "broker-debug-calls" entry) with the switch on or off,
// against the server that the parent started, and the parent compares what the child wrote.
constexpr const char* kBaseUrlVariable = "TIDEDESK_TEST_BROKER_BASE_URL";

// The child's entry point. It exits with 2 without the base URL variable, and with 1 when a call's
// outcome differs from what the parent's server arranged.
int RunDebugCalls() {
  const char* base_url = std::getenv(kBaseUrlVariable);
  if (base_url == nullptr)
    return 2;
  DxTradeBrokerFields fields;
  fields.agent = platform::make_http_agent(dxtrade_agent_settings());
  fields.base_url = base_url;
  // No token, tracking id or cookies: only the debug lines are compared.
  DxTradeBroker b(std::move(fields));
  // The parent's server accepts the first history request and refuses the second.
  const bool ok = b.subscribe_market_data({"AAPL", "MSFT"}).ok() &&
                  b.request_order_history(10, 20).ok() && !b.request_order_history(10, 20).ok();
  if (!ok)
    write_stdout("a broker call failed\n");
  return ok ? 0 : 1;
}
// Registered during static initialisation, so the entry exists before any test starts the child.
[[maybe_unused]] const bool kDebugCallsRegistered =
    tidedesk::testing::register_child_entry("broker-debug-calls", &RunDebugCalls);

TEST(DxTradeBrokerDebugTest, GatedLinesOnlyWithTheSwitchOn) {
  FakeDxTradeServer server;
  server.answer("/api/instruments/subscribeInstrumentSymbols",
                FakeAnswer::text(200, std::string(600, 'r')));
  server.answer("/api/marketdata", FakeAnswer::text(500, "down"));
  server.answer("/api/orders/historyToOrders", FakeAnswer::text(400, "no"));
  const std::string base = server.base_url();
  const std::string expected =
      "[instruments] PUT " + base +
      "/api/instruments/subscribeInstrumentSymbols body={\"instruments\":[\"AAPL\",\"MSFT\"]}\n"
      "[instruments] subscribe response: " +
      std::string(500, 'r') + "\n[quotes] PUT " + base +
      "/api/marketdata body={\"symbolsToAdd\":[\"AAPL\",\"MSFT\"],\"symbolsToRemove\":[]}\n"
      "[quotes] marketdata subscribe failed: " +
      base + "/api/marketdata: status code 500\n[orders] POST " + base +
      "/api/orders/historyToOrders?from=10&to=20\n"
      "[orders] historyToOrders request accepted\n[orders] POST " +
      base + "/api/orders/historyToOrders?from=10&to=20\n[orders] historyToOrders failed: " + base +
      "/api/orders/historyToOrders?from=10&to=20: status code 400\n";
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "switch on" : "switch off");
    // The first history request of each run is accepted, the second refused.
    server.answer_once("/api/orders/historyToOrders", FakeAnswer::text(200, "ignored"));
    tidedesk::testing::ProcessOptions options;
    options.env[kBaseUrlVariable] = base;
    // The run with the switch off passes no value for TIDEDESK_DEBUG at all.
    options.env["TIDEDESK_DEBUG"] = debug ? std::optional<std::string>("1") : std::nullopt;
    options.timeout = std::chrono::seconds(60);
    auto result = tidedesk::testing::run_process(
        tidedesk::testing::child_entry_command("broker-debug-calls"), options);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    // With the switch off the child writes nothing to standard error; these calls have no ungated
    // lines.
    EXPECT_EQ(result.err, debug ? expected : "");
  }
  // Four requests per run, two runs.
  EXPECT_EQ(server.requests().size(), 8u);
}

}  // namespace
}  // namespace tidedesk::dxtrade
