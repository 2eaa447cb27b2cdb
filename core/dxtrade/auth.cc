/*
 * Logs in to a DXtrade server and builds the broker session. The login is read from the credential
 * store, the login page supplies cookies and a CSRF token, and the login is posted. The push
 * stream is then opened and synchronised, reopened after an account switch when needed, and
 * checked by the paper-account guard. One CookieMap gathers Set-Cookie values across these
 * requests in order, so each step depends on the ones before it.
 */
#include "core/dxtrade/auth.h"

#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dxtrade/dxtrade_broker.h"
#include "core/dxtrade/http_session.h"
#include "core/dxtrade/push_reader.h"
#include "core/json/json_writer.h"
#include "core/platform/secret_store.h"

namespace tidedesk::dxtrade {

namespace {

using platform::HeaderList;
using platform::HttpMethod;
using platform::HttpRequest;

// Headers shaped like a browser's top-level page load. No Cookie header is sent, since the cookie
// map is still empty at this first request.
HeaderList login_page_headers() {
  return {{"Accept",
           "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
           "image/apng,*/*;q=0.8"},
          {"Accept-Language", "en-US,en;q=0.9"},
          {"Accept-Encoding", "gzip, deflate, br, zstd"},
          {"Sec-CH-UA", std::string(kSecChUa)},
          {"Sec-CH-UA-Mobile", "?0"},
          {"Sec-CH-UA-Platform", std::string(kSecChUaPlatform)},
          {"Sec-Fetch-Dest", "document"},
          {"Sec-Fetch-Mode", "navigate"},
          {"Sec-Fetch-Site", "none"},
          {"Sec-Fetch-User", "?1"},
          {"Upgrade-Insecure-Requests", "1"}};
}

HeaderList login_headers(const std::string& base_url, const CookieMap& cookies) {
  return {{"Content-Type", "application/json; charset=UTF-8"},
          {"Accept", "*/*"},
          {"Accept-Language", "en-US,en;q=0.9"},
          {"Accept-Encoding", "gzip, deflate, br, zstd"},
          {"X-Requested-With", "XMLHttpRequest"},
          {"Sec-CH-UA", std::string(kSecChUa)},
          {"Sec-CH-UA-Mobile", "?0"},
          {"Sec-CH-UA-Platform", std::string(kSecChUaPlatform)},
          {"Sec-Fetch-Dest", "empty"},
          {"Sec-Fetch-Mode", "cors"},
          {"Sec-Fetch-Site", "same-origin"},
          {"Origin", base_url},
          {"Referer", base_url + "/"},
          {"Cookie", cookie_header(cookies)}};
}

struct Login {
  std::string username;
  std::string password;
};

// The login name and the password from the credential store, read in one look-up; a failure is
// reported for the name first, as when the two are read one after the other.
Result<Login> read_login(SecretStore* given) {
  SecretStore& store = given != nullptr ? *given : platform::platform_secret_store();
  auto fail = [](std::string_view user, const StoreError& e) {
    return config_error(fmt::format("Failed to load {} from keyring: {}", user, e.text));
  };
  auto name_entry = credential_entry(kUsernameEntry, store);
  if (!name_entry.ok())
    return fail(kUsernameEntry, name_entry.error());
  // If the password entry cannot be made, the name's secret is read only to pick the error: a
  // failing name read is reported instead of the password entry's failure.
  if (auto password_entry = credential_entry(kPasswordEntry, store); !password_entry.ok()) {
    auto name = name_entry.value().get_secret();
    return name.ok() ? fail(kPasswordEntry, password_entry.error())
                     : fail(kUsernameEntry, name.error());
  }
  const std::string_view users[] = {kUsernameEntry, kPasswordEntry};
  auto secrets = store.get_secrets(kCredentialService, users);
  // secrets[i] is paired with users[i], so a failure names its own entry; on success, index 0 is
  // the name and index 1 the password.
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    if (!secrets[i].ok())
      return fail(users[i], secrets[i].error());
  }
  return Login{std::move(secrets[0].value()), std::move(secrets[1].value())};
}

bool login_succeeded(const nlohmann::json& answer) {
  if (!answer.is_object())
    return false;
  auto info = answer.find("loginInfoTO");
  if (info == answer.end() || !info->is_object())
    return false;
  auto ok = info->find("successful");
  // Only a JSON true counts: a missing field, the string "true" or a non-object answer all mean
  // failure.
  return ok != info->end() && ok->is_boolean() && ok->get<bool>();
}

// The login page's CSRF token, with its cookies stored.
Result<std::string> fetch_login_page(platform::HttpAgent& agent, const std::string& base_url,
                                     CookieMap& cookies) {
  auto reply = agent.send(HttpRequest{
      HttpMethod::Get, base_url, login_page_headers(), {}, platform::kMaxTextBodyBytes});
  if (!reply.ok())
    return http_error_from(reply);
  // Cookies are stored before the body is read, so they are kept even when reading the page fails.
  store_set_cookies(cookies, *reply.response);
  auto page = platform::read_body_text(*reply.response);
  if (!page.ok())
    return page.error();
  // A page without a token gives "" here, not an error. That empty token is still used for the
  // account switch and kept by the broker.
  return extract_csrf_token(page.value());
}

Status post_login(platform::HttpAgent& agent, const std::string& base_url,
                  const std::string& username, const std::string& password, CookieMap& cookies) {
  auto reply =
      agent.send(HttpRequest{HttpMethod::Post, base_url + "/api/auth/login",
                             login_headers(base_url, cookies), login_body(username, password)});
  if (!reply.ok())
    return http_error_from(reply);
  store_set_cookies(cookies, *reply.response);
  auto answer = platform::read_body_json(*reply.response);
  if (!answer.ok())
    return answer.error();
  if (!login_succeeded(answer.value())) {
    return login_error(fmt::format("Login failed: {}",
                                   pretty_json_cut(answer.value(), platform::kMaxTextBodyBytes)));
  }
  return {};
}

Status live_account_guard(const AccountState& state) {
  // Without a current account the guard fails, naming the account "unknown" with no paper flag.
  if (!state.current_account)
    return CoreError(CoreError::LiveAccountGuard{"unknown", std::nullopt});
  const Account& account = *state.current_account;
  // Only an explicit true passes; false and an unknown value both fail, and the error carries the
  // flag as found.
  if (account.paper_money != true) {
    return CoreError(CoreError::LiveAccountGuard{account.id, account.paper_money});
  }
  return {};
}

}  // namespace

std::string extract_csrf_token(std::string_view page) {
  // Example: name="csrf" content="abc" gives "abc". The search for content=" starts at the name,
  // so an earlier content attribute is ignored.
  auto name = page.find(R"(name="csrf")");
  if (name == std::string_view::npos)
    return "";
  constexpr std::string_view kContent = R"(content=")";
  auto content = page.find(kContent, name);
  if (content == std::string_view::npos)
    return "";
  auto start = content + kContent.size();
  auto end = page.find('"', start);
  if (end == std::string_view::npos)
    return "";
  return std::string(page.substr(start, end - start));
}

std::string login_body(const std::string& username, const std::string& password) {
  // An ordered object keeps "password" ahead of "username" whatever the JSON library's order.
  nlohmann::ordered_json body;
  body["password"] = password;
  body["username"] = username;
  return body.dump();
}

Result<BrokerSession> connect_dxtrade(const Config& config, const DxTradeConnectOptions& options) {
  auto checked_base_url = dxtrade_base_url(config.broker.base_url);
  if (!checked_base_url.ok())
    return checked_base_url.error();
  const std::string base_url = std::move(checked_base_url).value();
  std::shared_ptr<platform::HttpAgent> agent = platform::make_http_agent(options.agent);

  // The login is read before any request, so a missing credential fails without contacting the
  // server.
  auto stored_login = read_login(options.store);
  if (!stored_login.ok())
    return stored_login.error();

  CookieMap cookies;
  auto csrf_token = fetch_login_page(*agent, base_url, cookies);
  if (!csrf_token.ok())
    return csrf_token.error();
  if (auto login =
          post_login(*agent, base_url, stored_login->username, stored_login->password, cookies);
      !login.ok()) {
    return login.error();
  }

  auto synced = connect_websocket(base_url, cookie_header(cookies), options.sync);
  if (!synced.ok())
    return synced.error();
  SyncedStream stream = std::move(synced).value();

  // A configured account id wins; otherwise the stream's current account is selected again, so the
  // switch request goes out whenever any target exists.
  std::optional<std::string> target = config.account.id;
  if (!target)
    target = stream.state.current_account_id();
  if (target) {
    // Compared before the switch: only when the server's current account differs is the stream
    // closed and synchronised again, so its state describes the selected account.
    bool changes = stream.state.current_account_id() != target;
    if (auto switched = switch_account(*agent, base_url, *target, csrf_token.value(), cookies);
        !switched.ok()) {
      return switched.error();
    }
    // The pause follows every switch, even one to the account already current.
    std::this_thread::sleep_for(options.switch_pause);
    if (changes) {
      stream.connection->close();
      auto again = connect_websocket(base_url, cookie_header(cookies), options.sync);
      if (!again.ok())
        return again.error();
      stream = std::move(again).value();
    }
  }

  // The guard reads the final stream's state, after any resynchronisation, so it judges the
  // account actually selected.
  if (!config.account.allow_live) {
    if (auto guard = live_account_guard(stream.state); !guard.ok())
      return guard.error();
  }

  DxTradeBrokerFields fields;
  fields.agent = std::move(agent);
  fields.base_url = base_url;
  fields.csrf_token = std::move(csrf_token.value());
  fields.tracking_id = stream.tracking_id;
  fields.cookies = std::move(cookies);
  // With no configured id, the broker gets the stream's current account, which may be absent.
  fields.account_id = config.account.id ? config.account.id : stream.state.current_account_id();
  fields.allow_live = config.account.allow_live;

  BrokerSession session{std::move(stream.state), std::make_shared<DxTradeBroker>(std::move(fields)),
                        StreamStarter([connection = std::move(stream.connection)]() mutable {
                          return start_listener(std::move(connection));
                        })};
  return session;
}

}  // namespace tidedesk::dxtrade
