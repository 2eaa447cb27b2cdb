/*
 * Checks the printed message of every CoreError alternative, and that the variant can be asked
 * which alternative it holds and for its payload.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

TEST(CoreErrorTest, MessagesCarryTheirVariantPrefix) {
  struct Case {
    const char* name;
    CoreError error;
    const char* message;
  };
  // The three guard cases pin each form of paper_money (None, Some(false), Some(true)); the empty
  // config text shows the prefix is printed even with no detail.
  const Case cases[] = {
      {"config", config_error("IBKR client disconnected"),
       "config error: IBKR client disconnected"},
      {"login", login_error("bad password"), "login failed: bad password"},
      {"http", http_error("HTTP 500 from https://x/api: boom"),
       "HTTP error: HTTP 500 from https://x/api: boom"},
      {"websocket", websocket_error("closed"), "WebSocket error: closed"},
      {"json", CoreError::Json{"expected value at line 1 column 1"},
       "JSON error: expected value at line 1 column 1"},
      {"io", io_error("connection reset", IoErrorKind::ConnectionReset),
       "IO error: connection reset"},
      {"guard absent", CoreError::LiveAccountGuard{"ACC-1", std::nullopt},
       "live account guard: account ACC-1 is not a paper account (paperMoney=None). Set "
       "allow_live = true to trade on live accounts."},
      {"guard false", CoreError::LiveAccountGuard{"U1234567", false},
       "live account guard: account U1234567 is not a paper account (paperMoney=Some(false)). "
       "Set allow_live = true to trade on live accounts."},
      {"guard true", CoreError::LiveAccountGuard{"X", true},
       "live account guard: account X is not a paper account (paperMoney=Some(true)). Set "
       "allow_live = true to trade on live accounts."},
      {"empty config", config_error(""), "config error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// is and get_if agree on the held alternative: the Io payload keeps its kind, and asking for
// another alternative gives a null pointer.
TEST(CoreErrorTest, VariantIsInspectable) {
  const CoreError e = io_error("x", IoErrorKind::TimedOut);
  ASSERT_TRUE(e.is<CoreError::Io>());
  EXPECT_EQ(e.get_if<CoreError::Io>()->kind, IoErrorKind::TimedOut);
  EXPECT_EQ(io_error_kind_name(IoErrorKind::ConnectionReset), "ConnectionReset");
  EXPECT_EQ(e.get_if<CoreError::Config>(), nullptr);
}

}  // namespace
}  // namespace tidedesk
