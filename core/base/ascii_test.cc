#include "core/base/ascii.h"

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

TEST(AsciiTest, EqualsIgnoringAsciiCase) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Encoding", "content-encoding", true},
      {"WSS", "wss", true},
      {"Max-Age", "max-age ", false},
      {"inf", "info", false},
      {"@[`{", "`{@[", false},          // the bytes beside the letters are not folded
      {"\xc3\x89", "\xc3\xa9", false},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.want);
    EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace tidedesk
