/*
 * Tests the session helpers against fixed inputs and a local fake server. The table-driven cookie
 * cases feed store_set_cookies through with_set_cookies. The switch cases send real requests
 * through an agent built from dxtrade_agent_settings, then inspect what the fake server recorded
 * while standard error is captured. HttpErrorTexts uses the same agent with plain GET requests to
 * drive http_error_from with a failing status, a redirect, an unreadable body and a refused
 * connection.
 */
#include "core/dxtrade/http_session.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_dxtrade_server.h"
#include "testing/testing_support.h"

namespace tidedesk::dxtrade {
namespace {

using tidedesk::testing::FakeAnswer;
using tidedesk::testing::FakeDxTradeServer;

// Pins the lengths of the header constants, so any edit to them fails at compile time.
static_assert(kDxTradeUserAgent.size() == 101);
static_assert(kSecChUa.size() == 65);
static_assert(kSecChUaPlatform.size() == 7);

// Builds a 200 answer whose Set-Cookie texts appear both as raw headers and in
// own_origin_set_cookies. store_set_cookies reads only the latter.
platform::HttpResponse with_set_cookies(std::vector<std::string> values) {
  platform::HttpResponse r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "text/html");
  for (auto& v : values)
    r.headers.emplace_back("set-cookie", v);
  // The values are moved only after the loop above has copied them into the headers, so these two
  // steps must stay in this order.
  r.own_origin_set_cookies = std::move(values);
  return r;
}

TEST(CookieMapTest, StoresSetCookieValues) {
  struct Case {
    const char* name;
    std::vector<std::string> set_cookies;
    CookieMap expected;
  };
  // Every case starts from an empty map, and the texts within a case are applied in answer order.
  // That is why "set again after the delete" ends with "b" and "later wins" ends with a=3.
  const Case cases[] = {
      {"attributes ignored", {"sid=abc; Path=/; HttpOnly"}, {{"sid", "abc"}}},
      {"Max-Age 0 deletes", {"sid=abc", "x=1", "sid=; Max-Age=0"}, {{"x", "1"}}},
      {"negative Max-Age deletes", {"sid=abc", "sid=abc; max-age=-1"}, {}},
      {"past Expires deletes", {"sid=abc", "sid=x; Expires=Sunday, 06-Nov-94 08:49:37 GMT"}, {}},
      {"deleting an unknown name adds nothing", {"gone=; Max-Age=0"}, {}},
      {"future Expires kept", {"sid=abc; Expires=Fri, 31 Dec 9999 23:59:59 GMT"}, {{"sid", "abc"}}},
      {"unreadable Expires kept", {"sid=abc; Expires=yesterday"}, {{"sid", "abc"}}},
      {"Max-Age wins over a past Expires",
       {"sid=abc; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60"},
       {{"sid", "abc"}}},
      {"set again after the delete", {"sid=a", "sid=; Max-Age=0", "sid=b"}, {{"sid", "b"}}},
      {"bare flag skipped", {"Secure; sid=abc", "plain"}, {}},
      {"blanks trimmed, inner ones kept", {"  my name =  a b c  ; Path=/"}, {{"my name", "a b c"}}},
      {"unicode blanks trimmed", {"\xC2\xA0k\xE2\x80\x83=\xE3\x80\x80v\xC2\x85"}, {{"k", "v"}}},
      {"later wins", {"a=1", "b=2", "a=3"}, {{"a", "3"}, {"b", "2"}}},
      {"first equals splits", {"t=x=y==; Path=/"}, {{"t", "x=y=="}}},
      {"empty name stored", {"=v"}, {{"", "v"}}},
      {"names are case-sensitive", {"A=1", "a=2"}, {{"A", "1"}, {"a", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh map for each case keeps the outcome of one case out of the next.
    CookieMap map;
    store_set_cookies(map, with_set_cookies(c.set_cookies));
    EXPECT_EQ(map, c.expected);
  }
}

TEST(CookieMapTest, ReplacesAcrossAnswersAndKeepsOthers) {
  // The pre-filled map shows that an answer changes only the names it sets: keep=1 survives and
  // sid is replaced.
  CookieMap map{{"keep", "1"}, {"sid", "old"}};
  store_set_cookies(map, with_set_cookies({"sid=new; Secure"}));
  EXPECT_EQ(map, (CookieMap{{"keep", "1"}, {"sid", "new"}}));
}

TEST(CookieMapTest, RendersTheCookieHeader) {
  EXPECT_EQ(cookie_header({}), "");
  // An empty value still writes the name and the '='.
  EXPECT_EQ(cookie_header({{"sid", ""}}), "sid=");
  std::string two = cookie_header({{"a", "1"}, {"b", "2"}});
  // Either order is accepted because the iteration order of the unordered_map is unspecified.
  EXPECT_TRUE(two == "a=1; b=2" || two == "b=2; a=1") << two;
}

TEST(HttpSessionTest, TrimsEveryTrailingSlash) {
  EXPECT_EQ(trim_base_url("https://h.example/"), "https://h.example");
  EXPECT_EQ(trim_base_url("https://h.example/x//"), "https://h.example/x");
  EXPECT_EQ(trim_base_url("https://h.example"), "https://h.example");
  EXPECT_EQ(trim_base_url("///"), "");
}

TEST(HttpSessionTest, ReadsTheSchemeOfTheBaseUrlInAnyCase) {
  struct Case {
    const char* setting;
    const char* base;  // nullptr: refused
  };
  // Only the scheme is lowered, and the host keeps its case. "http:/h.example" lacks the second
  // slash, so it matches neither scheme, and the empty setting fails the same way.
  const Case cases[] = {
      {"https://h.example/x/", "https://h.example/x"},
      {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"Https://H.example", "https://H.example"},
      {"ftp://h.example", nullptr},
      {"wss://h.example", nullptr},
      {"h.example", nullptr},
      {"http:/h.example", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto base = dxtrade_base_url(c.setting);
    if (c.base == nullptr) {
      ASSERT_FALSE(base.ok());
      // The message carries the "config error: " prefix ahead of dxtrade_base_url's own text.
      EXPECT_EQ(base.error().message(),
                "config error: base_url must begin with http:// or https://");
    } else {
      ASSERT_TRUE(base.ok()) << base.error().message();
      EXPECT_EQ(base.value(), c.base);
    }
  }
}

class SwitchAccountTest : public ::testing::Test {
 protected:
  Status run_switch(const std::string& base, const std::string& account, CookieMap& cookies) {
    // The fixed token "tok" lets the X-CSRF-Token header be checked exactly.
    return switch_account(*agent_, base, account, "tok", cookies);
  }
  FakeDxTradeServer server_;
  // Built from the connector's own settings, so the recorded User-Agent is kDxTradeUserAgent.
  std::shared_ptr<platform::HttpAgent> agent_ = platform::make_http_agent(dxtrade_agent_settings());
};

TEST_F(SwitchAccountTest, SendsFifteenHeadersAndNoBody) {
  server_.answer("/api/accounts/switch", FakeAnswer::text(200, "ignored"));
  CookieMap cookies{{"sid", "abc"}};
  ::testing::internal::CaptureStderr();
  // The account "A 1" holds a space. switch_account formats it raw, yet the expected target below
  // has "%20".
  ASSERT_TRUE(run_switch(server_.base_url(), "A 1", cookies).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/accounts/switch?accountId=A%201");
  // The list starts with Host and User-Agent, followed by the fifteen api_headers pairs left once
  // X-Atmosphere-tracking-id is removed, in their original order.
  platform::HeaderList expected = {
      {"Host", "127.0.0.1:" + std::to_string(server_.port())},
      {"User-Agent", std::string(kDxTradeUserAgent)},
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"X-Requested-With", "XMLHttpRequest"},
      {"X-CSRF-Token", "tok"},
      {"Sec-CH-UA", std::string(kSecChUa)},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", "\"Linux\""},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Origin", server_.base_url()},
      {"Referer", server_.base_url() + "/"},
      {"Cookie", "sid=abc"},
  };
  EXPECT_EQ(r.headers, expected);
  EXPECT_EQ(r.body, "");
}

TEST_F(SwitchAccountTest, FailingStatusIsLoggedAndCountsAsSuccess) {
  FakeAnswer denied = FakeAnswer::text(403, "denied");
  // A Set-Cookie on a 403 answer still replaces sid, because cookies are stored before the status
  // is judged.
  denied.headers = {{"Set-Cookie", "sid=after; Path=/"}};
  server_.answer("/api/accounts/switch", denied);
  CookieMap cookies{{"sid", "before"}};
  ::testing::internal::CaptureStderr();
  Status status = run_switch(server_.base_url(), "A1", cookies);
  // The exact diagnostic line, with its newline, carrying the status, the account id and the body
  // text.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[auth] switch_account got 403 for account A1: denied\n");
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(cookies, (CookieMap{{"sid", "after"}}));
}

TEST_F(SwitchAccountTest, GoodAnswerStoresItsCookies) {
  FakeAnswer good = FakeAnswer::text(200, "");
  good.headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2; HttpOnly"}};
  server_.answer("/api/accounts/switch", good);
  CookieMap cookies;
  ASSERT_TRUE(run_switch(server_.base_url(), "A1", cookies).ok());
  EXPECT_EQ(cookies, (CookieMap{{"a", "1"}, {"b", "2"}}));
}

TEST_F(SwitchAccountTest, UnreachableServerFailsAndKeepsTheMap) {
  CookieMap cookies{{"sid", "x"}};
  ::testing::internal::CaptureStderr();
  // A closed port gives no response at all, which is the transport-failure branch.
  const std::string base =
      "http://127.0.0.1:" + std::to_string(tidedesk::testing::closed_loopback_port());
  Status status = run_switch(base, "A1", cookies);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(status.ok());
  const auto* http = status.error().get_if<CoreError::Http>();
  ASSERT_NE(http, nullptr);
  // The test expects the client's failure description to contain the full request URL.
  EXPECT_NE(http->text.find(base + "/api/accounts/switch?accountId=A1"), std::string::npos)
      << http->text;
  // The map is unchanged, because the call returns before store_set_cookies.
  EXPECT_EQ(cookies, (CookieMap{{"sid", "x"}}));
}

TEST_F(SwitchAccountTest, HttpErrorTexts) {
  server_.answer("/boom", FakeAnswer::text(500, "oops"));
  FakeAnswer bad_gzip = FakeAnswer::text(502, "not gzip");
  // A gzip Content-Encoding over a body that is not gzip makes read_body_text fail, so the error
  // text ends with an empty body.
  bad_gzip.headers = {{"Content-Encoding", "gzip"}};
  server_.answer("/badbody", bad_gzip);
  // /hop redirects to /boom, so the error must name the URL of the last hop, not the one
  // requested.
  server_.answer("/hop", FakeAnswer::redirect("/boom"));
  struct Case {
    const char* name;
    std::string url;
    std::string text;
  };
  const std::string base = server_.base_url();
  const Case cases[] = {
      {"failing status", base + "/boom", "HTTP 500 from " + base + "/boom: oops"},
      {"last URL after redirects", base + "/hop", "HTTP 500 from " + base + "/boom: oops"},
      {"unreadable body gives the empty text", base + "/badbody",
       "HTTP 502 from " + base + "/badbody: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A GET with no headers and no body. The agent follows the redirect itself.
    auto reply = agent_->send({platform::HttpMethod::Get, c.url, {}, std::nullopt});
    CoreError error = http_error_from(reply);
    EXPECT_EQ(error, http_error(c.text));
    // message() adds the "HTTP error: " prefix ahead of the text.
    EXPECT_EQ(error.message(), "HTTP error: " + c.text);
  }
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(tidedesk::testing::closed_loopback_port()) + "/";
  auto refused = agent_->send({platform::HttpMethod::Get, closed, {}, std::nullopt});
  // For a refused connection, the expected text is exactly the reply's transport_error.
  EXPECT_EQ(http_error_from(refused), http_error(refused.transport_error));
}

}  // namespace
}  // namespace tidedesk::dxtrade
