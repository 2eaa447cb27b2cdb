#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/dxtrade/http_session.h"
#include "core/dxtrade/websocket_sync.h"
#include "core/platform/http_client.h"
#include "core/settings/credentials.h"
#include "core/settings/settings.h"
#include "core/trading/broker.h"

namespace tidedesk::dxtrade {

// The pause after the account-switch request, before the stream is opened again.
inline constexpr std::chrono::seconds ACCOUNT_SWITCH_PAUSE{2};

// What a connect may be given besides the settings. The defaults are the real ones; tests pass
// an in-memory credential store and shorter times.
struct DxTradeConnectOptions {
  SecretStore* store = nullptr;  // nullptr: the platform's credential store
  platform::HttpAgentSettings agent = dxtrade_agent_settings();
  SyncTimes sync;
  std::chrono::milliseconds switch_pause = ACCOUNT_SWITCH_PAUSE;
};

// Logs in to the DXtrade server of `config.broker.base_url` as its browser client does and
// returns the session: the state of the push stream's initial synchronisation (after selecting
// `config.account.id`, or the current account, on the server, and synchronising again when that
// changed the account), the DxTradeBroker as the session's broker, and the starter that owns the
// open stream and starts the push reader thread when called.
//
// The login comes from the credential store (entries "username" and "password"); it is sent
// only in the login request. Runs on the calling thread, blocking it for the whole login and
// synchronisation (about 3 s after the accounts message, plus ACCOUNT_SWITCH_PAUSE when an
// account is selected). Fails with CoreError::Config when the login cannot be read, Http when a
// request fails, Io when an answer cannot be read, Login when the server refuses the login,
// WebSocket when the stream cannot be opened, and LiveAccountGuard when the account is not a paper
// account and `allow_live` is off.
Result<BrokerSession> connect_dxtrade(const Config& config,
                                      const DxTradeConnectOptions& options = {});

// The CSRF token of a login page: the value of the first `content="` after the first
// `name="csrf"`, up to the next double quote; "" when any of the three is missing.
std::string extract_csrf_token(std::string_view page);

// The login request's body: {"password":...,"username":...} as compact JSON.
std::string login_body(const std::string& username, const std::string& password);

}  // namespace tidedesk::dxtrade
