/*
 * Checks that display_text turns every C0 and C1 control, DEL, NUL and each byte of a cut,
 * overlong or surrogate sequence into one U+FFFD, while valid text, U+00A0 included, passes
 * untouched. It also checks that display_lines keeps only "\n".
 */
#include "core/display_text.h"

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

TEST(DisplayTextTest, ControlCharactersAndBadBytesBecomeReplacements) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"plain text stays", "AAPL 10.5 é € \xF0\x9F\x93\x88", "AAPL 10.5 é € \xF0\x9F\x93\x88"},
      {"clear screen", "\x1b[2J\x1b[H", r + "[2J" + r + "[H"},
      {"terminal title", "\x1b]0;pwned\x07", r + "]0;pwned" + r},
      {"line ends, tab, NUL and DEL", std::string("a\nb\r\tc\0d\x7f", 9),
       "a" + r + "b" + r + r + "c" + r + "d" + r},
      {"C1 controls (CSI U+009B, U+0085, U+009F)",
       "x\xC2\x9B"
       "1m\xC2\x85\xC2\x9F",
       "x" + r + "1m" + r + r},
      {"U+00A0 is no control", "\xC2\xA0", "\xC2\xA0"},
      {"a lone 8-bit CSI byte",
       "\x9B"
       "31m",
       r + "31m"},
      {"cut and overlong sequences", "\xE2\x82 \xC0\xAF \xED\xA0\x80",
       r + r + " " + r + r + " " + r + r + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_text(c.in), c.out);
  }
}

TEST(DisplayTextTest, MessagesKeepTheirLineEnds) {
  // The "\r" of "\r\n" is replaced while its "\n" stays, so a line end survives but a carriage
  // return cannot rewind the line.
  EXPECT_EQ(display_lines("a\nb\r\n\x1b[K"), "a\nb\xEF\xBF\xBD\n\xEF\xBF\xBD[K");
}

}  // namespace
}  // namespace tidedesk
