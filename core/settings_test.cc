/*
 * Checks a new Config's defaults: DXtrade broker, live trading off, 100 ms refresh, the six
 * default hotkeys and no theme.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

TEST(SettingsRecordsTest, DefaultsOfANewConfig) {
  Config config;
  EXPECT_EQ(config.broker.broker_type, BrokerType::DxTrade);
  EXPECT_FALSE(config.account.allow_live);
  EXPECT_EQ(config.tui.refresh_ms, 100u);
  ASSERT_EQ(config.hotkeys.size(), 6u);
  EXPECT_EQ(config.hotkeys, default_hotkeys());
  EXPECT_EQ(config.hotkeys[2], (HotkeyBinding{"Alt+1", "limit_sell", 1.0, 0.05}));
  // The last default binding has neither quantity nor price offset.
  EXPECT_EQ(config.hotkeys[5], (HotkeyBinding{"Shift+X", "close_position", {}, {}}));
  EXPECT_FALSE(config.theme.has_value());
}

}  // namespace
}  // namespace tidedesk
