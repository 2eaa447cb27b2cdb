/*
 * Checks URL resolution and the redirect rule directly, then drives a real agent against two fake
 * servers on different ports, so each server is its own origin. The agent tests trace what each
 * hop receives: its method, its body, its Cookie header and an origin-only token. They also check
 * which Set-Cookie values the reply reports as the request's own.
 */
#include "core/platform/http_redirect.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/http_client.h"
#include "testing/fake_dxtrade_server.h"

namespace tidedesk::platform {
namespace {

using tidedesk::testing::FakeAnswer;
using tidedesk::testing::FakeDxTradeServer;

std::shared_ptr<HttpAgent> agent() {
  HttpAgentSettings settings;
  settings.user_agent = "TestAgent/1.0";
  // The name is given in lower case, yet the request's "X-CSRF-Token" is still held back from
  // other origins below, so matching ignores case.
  settings.origin_only_headers = {"x-csrf-token"};
  return make_http_agent(settings);
}

TEST(HttpUrlOriginTest, ResolvesLocationsAndComparesOrigins) {
  auto base = parse_http_url("HTTPS://Example.com/a/b?c");
  // The scheme comes back lower case and the default port is filled in, while base->url keeps the
  // host as written.
  ASSERT_TRUE(base);
  EXPECT_EQ(base->origin.scheme, "https");
  EXPECT_EQ(base->origin.port, "443");

  struct Case {
    const char* name;
    const char* location;
    const char* url;
    bool same_origin;
  };
  // "//evil.test/z" takes the base's https but not its host, so it is another origin; a difference
  // only in the host's case still counts as the same origin.
  const Case cases[] = {
      {"relative path", "/x", "https://Example.com/x", true},
      {"host in other case", "https://EXAMPLE.com:443/y", "https://EXAMPLE.com:443/y", true},
      {"other port", "https://example.com:8443/", "https://example.com:8443/", false},
      {"other scheme", "http://example.com/", "http://example.com/", false},
      {"scheme-relative other host", "//evil.test/z", "https://evil.test/z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto to = parse_http_url(c.location, base->url);
    ASSERT_TRUE(to);
    EXPECT_EQ(to->url, c.url);
    EXPECT_EQ(base->origin.same_as(to->origin), c.same_origin);
  }
  // With no scheme or host there is nothing to parse into an absolute URL, so there is no result.
  EXPECT_FALSE(parse_http_url("no url at all"));
}

TEST(HttpRedirectRuleTest, StaysHomeNeverDowngradesAndKeepsToHttp) {
  const UrlOrigin https{"https", "a.test", "443"};
  const UrlOrigin https_other{"https", "b.test", "443"};
  const UrlOrigin http_same_host{"http", "a.test", "80"};
  const UrlOrigin ftp{"ftp", "a.test", "21"};
  // http to https on one host is allowed as a cross-origin step, but same-origin-only refuses it
  // because the scheme and port differ.
  EXPECT_TRUE(redirect_allowed(https, https, true));
  EXPECT_FALSE(redirect_allowed(https, https_other, true));
  EXPECT_TRUE(redirect_allowed(https, https_other, false));
  EXPECT_FALSE(redirect_allowed(https, http_same_host, false));
  EXPECT_TRUE(redirect_allowed(http_same_host, https, false));
  EXPECT_FALSE(redirect_allowed(http_same_host, https, true));
  EXPECT_FALSE(redirect_allowed(https, ftp, false));
}

class HttpRedirectTest : public ::testing::Test {
 protected:
  HttpReply send(HttpMethod method, const std::string& path, HeaderList headers = {},
                 std::optional<std::string> body = std::nullopt) {
    return agent_->send(
        HttpRequest{method, home_.base_url() + path, std::move(headers), std::move(body)});
  }

  FakeDxTradeServer home_;
  FakeDxTradeServer other_;  // another port: another origin
  std::shared_ptr<HttpAgent> agent_ = agent();
};

TEST_F(HttpRedirectTest, RequestsThatChangeStateAreNotFollowedToAnotherOrigin) {
  other_.answer("/stolen", FakeAnswer::text(200, "thanks"));
  struct Case {
    const char* name;
    HttpMethod method;
    int status;
  };
  const Case cases[] = {
      {"POST 307", HttpMethod::Post, 307},     {"POST 308", HttpMethod::Post, 308},
      {"POST 302", HttpMethod::Post, 302},     {"PUT 307", HttpMethod::Put, 307},
      {"DELETE 301", HttpMethod::Delete, 301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered again for each case with that status. The request carries a Cookie and a password
    // body that must never reach other_.
    home_.answer("/api/auth/login", FakeAnswer::redirect(other_.base_url() + "/stolen", c.status));
    auto reply = send(c.method, "/api/auth/login", {{"Cookie", "sid=secret"}},
                      std::string(R"({"password":"pw"})"));
    ASSERT_FALSE(reply.response.has_value());
    EXPECT_EQ(reply.transport_error,
              home_.base_url() + "/api/auth/login" +
                  ": redirect to another origin refused: " + other_.base_url() + "/stolen");
  }
  // Checked after all five cases: no hop reached the other origin.
  EXPECT_TRUE(other_.requests().empty());
}

TEST_F(HttpRedirectTest, RequestsThatChangeStateFollowRedirectsAtHome) {
  home_.answer("/old", FakeAnswer::redirect("/new", 307));
  home_.answer("/new", FakeAnswer::text(200, "moved"));
  auto reply = send(HttpMethod::Post, "/old", {{"Content-Type", "text/plain"}}, std::string("x"));
  ASSERT_TRUE(reply.ok()) << reply.failure_description();
  EXPECT_EQ(reply.response->body, "moved");
  // A 307 at home keeps both the POST method and its body on the next hop.
  auto to_new = home_.requests_to("/new");
  ASSERT_EQ(to_new.size(), 1u);
  EXPECT_EQ(to_new[0].method, "POST");
  EXPECT_EQ(to_new[0].body, "x");
}

TEST_F(HttpRedirectTest, TheRedirectStatusDecidesMethodAndBodyOfTheNextHop) {
  struct Case {
    const char* name;
    HttpMethod method;
    int status;
    const char* next_method;
    const char* next_body;
  };
  // Worked cases: 301 and 303 turn POST into a GET with no body, and 303 does the same to PUT; 302
  // and 308 keep PUT and its body.
  const Case cases[] = {
      {"POST 301", HttpMethod::Post, 301, "GET", ""},
      {"POST 303", HttpMethod::Post, 303, "GET", ""},
      {"PUT 302", HttpMethod::Put, 302, "PUT", "x"},
      {"PUT 303", HttpMethod::Put, 303, "GET", ""},
      {"PUT 308", HttpMethod::Put, 308, "PUT", "x"},
  };
  home_.answer("/new", FakeAnswer::text(200, "moved"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // answer_once, so each case's redirect status applies to a single request only.
    home_.answer_once("/old", FakeAnswer::redirect("/new", c.status));
    auto reply = send(c.method, "/old", {{"Content-Type", "text/plain"}}, std::string("x"));
    ASSERT_TRUE(reply.ok()) << reply.failure_description();
    // The last recorded request is the hop to /new.
    auto r = home_.requests().back();
    EXPECT_EQ(r.path, "/new");
    EXPECT_EQ(r.method, c.next_method);
    EXPECT_EQ(r.body, c.next_body);
  }
}

TEST_F(HttpRedirectTest, GetFollowsToAnotherOriginWithoutTheOwnCookieHeader) {
  home_.answer("/page", FakeAnswer::redirect(other_.base_url() + "/login"));
  FakeAnswer page = FakeAnswer::text(200, "<meta name=\"csrf\" content=\"t\">");
  // The page on the other origin is gzip-encoded, so read_body_text must return the decoded text.
  page.gzip = true;
  other_.answer("/login", page);
  auto reply = send(HttpMethod::Get, "/page", {{"Accept", "*/*"}, {"Cookie", "sid=secret"}});
  ASSERT_TRUE(reply.ok()) << reply.failure_description();
  // response->url is the final URL after the redirect, not the one requested.
  EXPECT_EQ(reply.response->url, other_.base_url() + "/login");
  auto body = read_body_text(*reply.response);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body.value(), "<meta name=\"csrf\" content=\"t\">");

  ASSERT_EQ(home_.requests().size(), 1u);
  EXPECT_EQ(home_.requests()[0].header_values("Cookie"), std::vector<std::string>{"sid=secret"});
  auto away = other_.requests_to("/login");
  ASSERT_EQ(away.size(), 1u);
  // The request's own Cookie header stays at home, while Accept is still forwarded.
  EXPECT_TRUE(away[0].header_values("Cookie").empty());
  EXPECT_EQ(away[0].header("Accept"), "*/*");
}

TEST_F(HttpRedirectTest, TokensAndCookiesStayWithTheirOrigin) {
  // home -> other (which sets its own cookie) -> home, all on one GET.
  FakeAnswer away = FakeAnswer::redirect(home_.base_url() + "/back");
  // The chain: /start on home sets hop=1 and redirects to other /sso, which sets sso and redirects
  // back to home /back, which sets sid.
  away.headers.emplace_back("Set-Cookie", "sso=other-secret; Path=/");
  other_.answer("/sso", away);
  FakeAnswer out = FakeAnswer::redirect(other_.base_url() + "/sso");
  out.headers.emplace_back("Set-Cookie", "hop=1");
  home_.answer("/start", out);
  FakeAnswer back = FakeAnswer::text(200, "home again");
  back.headers.emplace_back("Set-Cookie", "sid=home-secret");
  home_.answer("/back", back);
  home_.answer("/api", FakeAnswer::text(200, ""));
  other_.answer("/api", FakeAnswer::text(200, ""));

  const HeaderList own = {{"X-CSRF-Token", "tok"}, {"Accept", "*/*"}, {"Cookie", "mine=1"}};
  auto reply = send(HttpMethod::Get, "/start", own);
  ASSERT_TRUE(reply.ok()) << reply.failure_description();
  EXPECT_EQ(reply.response->body, "home again");
  // Only what the request's own origin set, redirect hops included.
  EXPECT_EQ(reply.response->own_origin_set_cookies,
            (std::vector<std::string>{"hop=1", "sid=home-secret"}));

  auto sso = other_.requests_to("/sso");
  ASSERT_EQ(sso.size(), 1u);
  EXPECT_FALSE(sso[0].header("X-CSRF-Token").has_value());
  // At the other origin neither the token nor any Cookie arrives: neither the request's own cookie
  // nor home's jar cookies.
  EXPECT_TRUE(sso[0].header_values("Cookie").empty());
  EXPECT_EQ(sso[0].header("Accept"), "*/*");
  auto home_again = home_.requests_to("/back");
  ASSERT_EQ(home_again.size(), 1u);
  EXPECT_EQ(home_again[0].header("X-CSRF-Token"), "tok");
  // Back home the jar's hop=1 comes first, then the request's own mine=1, all in one header.
  EXPECT_EQ(home_again[0].header_values("Cookie"), std::vector<std::string>{"hop=1; mine=1"});

  // Later requests: each origin gets its own cookies, in one Cookie header, and only home the
  // token.
  ASSERT_TRUE(send(HttpMethod::Post, "/api", own).ok());
  auto api = home_.requests_to("/api");
  ASSERT_EQ(api.size(), 1u);
  // Jar cookies come in the order first set, then the request's own.
  EXPECT_EQ(api[0].header_values("Cookie"),
            std::vector<std::string>{"hop=1; sid=home-secret; mine=1"});
  // The request has no headers at all, so its Cookie header comes only from the jar, which holds
  // what other_ set during the hop.
  ASSERT_TRUE(
      agent_->send(HttpRequest{HttpMethod::Get, other_.base_url() + "/api", {}, std::nullopt})
          .ok());
  auto other_api = other_.requests_to("/api");
  ASSERT_EQ(other_api.size(), 1u);
  EXPECT_EQ(other_api[0].header_values("Cookie"), std::vector<std::string>{"sso=other-secret"});
}

TEST_F(HttpRedirectTest, GetIsNotFollowedToAnotherScheme) {
  home_.answer("/file", FakeAnswer::redirect("ftp://127.0.0.1/etc/passwd"));
  auto reply = send(HttpMethod::Get, "/file");
  ASSERT_FALSE(reply.response.has_value());
  // Refused even for GET; the message is the same one used for other origins.
  EXPECT_EQ(reply.transport_error, home_.base_url() +
                                       "/file: redirect to another origin refused: "
                                       "ftp://127.0.0.1/etc/passwd");
}

}  // namespace
}  // namespace tidedesk::platform
