#pragma once

// The session messages: the start of the API session, the next valid order id that marks it
// ready, and the error and information notices (ERR_MSG). The handshake itself is framing
// (codec.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ibkr/tws/message_base.h"

namespace tidedesk::ibkr::tws {

// START_API (71): the first request of a session.
struct StartApi {
  static constexpr OutMsg kId = OutMsg::StartApi;
  static constexpr std::string_view kName = "START_API";
  int32_t client_id = 0;
  std::string optional_capabilities;
  bool operator==(const StartApi&) const = default;
};

struct NextValidId {
  static constexpr InMsg kId = InMsg::NextValidId;
  static constexpr std::string_view kName = "NEXT_VALID_ID";
  int32_t order_id = 0;
  bool operator==(const NextValidId&) const = default;
};

// ERR_MSG (4): an error, warning or information message. `id` is a request id, an order id or
// -1 for the connection as a whole.
struct Notice {
  static constexpr InMsg kId = InMsg::ErrMsg;
  static constexpr std::string_view kName = "ERR_MSG";
  int32_t id = -1;
  int32_t code = 0;
  std::string message;
  std::string advanced_order_reject_json;
  int64_t error_time = 0;
  bool operator==(const Notice&) const = default;
};

// True for codes that TWS uses for information and warnings rather than failures
// (2100-2199, e.g. 2104 "Market data farm connection is OK").
bool is_warning_code(int32_t code);

// The messages of this family, each once (see TIDEDESK_TWS_DECLARE_LAYOUT).
// clang-format off
#define TIDEDESK_TWS_SESSION_MESSAGES(X) \
  X(StartApi)                            \
  X(NextValidId)                         \
  X(Notice)
// clang-format on

TIDEDESK_TWS_SESSION_MESSAGES(TIDEDESK_TWS_DECLARE_LAYOUT)

}  // namespace tidedesk::ibkr::tws
