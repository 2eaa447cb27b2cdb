/*
 * Tests the debug switch: the rule that reads TIDEDESK_DEBUG on each call and the cached value
 * that keeps its first answer.
 */
#include "core/base/debug.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tidedesk {
namespace {

TEST(DebugSwitchTest, AnyValidValueTurnsItOn) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    bool on;
  };
  // Only presence with valid UTF-8 counts, so values such as "0" and "false" still turn it on.
  const Case cases[] = {
      {"unset", nullptr, false}, {"empty", "", true}, {"zero", "0", true},
      {"false", "false", true},  {"one", "1", true},  {"invalid utf8", "\xff\xfe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      ::setenv("TIDEDESK_DEBUG", c.value, 1);
    } else {
      ::unsetenv("TIDEDESK_DEBUG");
    }
    EXPECT_EQ(debug_from_env(), c.on);
  }
  ::unsetenv("TIDEDESK_DEBUG");
}

// Whatever the first call returned must survive flipping the environment variable the other way.
TEST(DebugSwitchTest, ComputedOnceThenFixed) {
  const bool first = debug_enabled();
  if (first) {
    ::unsetenv("TIDEDESK_DEBUG");
  } else {
    ::setenv("TIDEDESK_DEBUG", "1", 1);
  }
  EXPECT_EQ(debug_enabled(), first);
  ::unsetenv("TIDEDESK_DEBUG");
}

}  // namespace
}  // namespace tidedesk
