/*
 * Tests the UTF-8 helpers: reading one sequence and the length of each fault, the lossy conversion
 * against the two display forms, control-character replacement, and counting or cutting by
 * characters instead of bytes. Expected outputs are built from r, the three-byte encoding of
 * U+FFFD.
 */
#include "core/base/utf8.h"

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

const std::string r = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8SequenceTest, ValidSequencesAndTheLengthOfEachFault) {
  struct Case {
    const char* name;
    std::string in;
    bool valid;
    std::size_t length;
    std::uint32_t code_point;
  };
  // Fault lengths follow the reader: "\xE2\x82z" takes 2 because the lead and a fitting second
  // byte are consumed before 'z' fails. An overlong or surrogate start fails on its lead or its
  // range-checked second byte, so it takes only 1.
  const Case cases[] = {
      {"ascii", "a\x80", true, 1, 'a'},
      {"NUL", std::string("\0", 1), true, 1, 0},
      {"two bytes", "\xC3\xA9z", true, 2, 0xE9},
      {"three bytes", "\xE2\x82\xAC", true, 3, 0x20AC},
      {"four bytes", "\xF0\x9F\x98\x80", true, 4, 0x1F600},
      {"last scalar value", "\xF4\x8F\xBF\xBF", true, 4, 0x10FFFF},
      {"lone continuation", "\x80", false, 1, 0},
      {"invalid lead", "\xFF", false, 1, 0},
      {"overlong two bytes", "\xC0\xAF", false, 1, 0},
      {"overlong three bytes", "\xE0\x80\x80", false, 1, 0},
      {"surrogate", "\xED\xA0\x80", false, 1, 0},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, 1, 0},
      {"cut by a plain byte", "\xE2\x82z", false, 2, 0},
      {"cut at the end", "\xF0\x9F\x98", false, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Sequence seq = utf8_sequence_at(c.in);
    EXPECT_EQ(seq.valid, c.valid);
    EXPECT_EQ(seq.length, c.length);
    if (c.valid) {
      EXPECT_EQ(seq.code_point, c.code_point);
    }
    // The prefix of the reported length is valid exactly when the sequence is, so is_valid_utf8
    // agrees with the reader.
    EXPECT_EQ(is_valid_utf8(c.in.substr(0, c.length)), c.valid);
  }
  EXPECT_TRUE(is_valid_utf8(""));
  // A text ending in a lone lead byte is not valid.
  EXPECT_FALSE(is_valid_utf8("ok\xC3"));
}

// The lossy reading keeps every character and puts one replacement for each faulty sequence; the
// display forms replace controls too, and put one replacement for each faulty byte.
TEST(Utf8ReplacementTest, LossyTextAndDisplayTextsDiffer) {
  struct Case {
    const char* name;
    std::string in;
    std::string lossy;
    std::string text;
    std::string lines;
  };
  // Lossy puts one r per faulty sequence and the display forms one per faulty byte: the cut
  // "\xF0\x9F\x98" is one r lossy but three shown. The overlong and surrogate bytes each start a
  // one-byte fault, so all three forms agree there.
  const Case cases[] = {
      {"plain text stays", "AAPL 10.5 é € \xF0\x9F\x93\x88", "AAPL 10.5 é € \xF0\x9F\x93\x88",
       "AAPL 10.5 é € \xF0\x9F\x93\x88", "AAPL 10.5 é € \xF0\x9F\x93\x88"},
      {"cut sequence", "a\xE2\x82z", "a" + r + "z", "a" + r + r + "z", "a" + r + r + "z"},
      {"cut at the end", "a\xF0\x9F\x98", "a" + r, "a" + r + r + r, "a" + r + r + r},
      {"overlong and surrogate", "\xC0\xAF \xED\xA0\x80", r + r + " " + r + r + r,
       r + r + " " + r + r + r, r + r + " " + r + r + r},
      {"line end, tab, CR, ESC", "a\n\tb\r\x1b", "a\n\tb\r\x1b", "a" + r + r + "b" + r + r,
       "a\n\tb" + r + r},
      {"C1 control", "x\xC2\x9B", "x\xC2\x9B", "x" + r, "x" + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
    EXPECT_EQ(display_text(c.in), c.text);
    EXPECT_EQ(display_lines(c.in), c.lines);
  }
}

TEST(DisplayTextTest, ControlCharactersAndBadBytesBecomeReplacements) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Escape sequences lose only their control bytes; the printable rest of each stays as plain
  // text.
  const Case cases[] = {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_text(c.in), c.out);
  }
}

TEST(DisplayTextTest, MessagesKeepTheirLineEndsAndTabs) {
  // The carriage return, ESC, NUL and DEL each become r, while line ends and the tab stay, so
  // "\r\n" keeps its "\n".
  EXPECT_EQ(display_lines(std::string("a\nb\r\n\x1b[K\t\0\x7f", 11)),
            "a\nb" + r + "\n" + r + "[K\t" + r + r);
}

TEST(CharCountTest, CountsCharactersNotBytes) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("abc"), 3u);
  EXPECT_EQ(char_count("\xc3\xa9t\xe2\x82\xac"), 3u);
  EXPECT_EQ(char_count("\xff\xfe"), 2u);  // Bytes that start no valid sequence count one each.
}

TEST(CutCharsTest, CountsCharactersNotBytes) {
  EXPECT_EQ(cut_chars("abcdef", 3), "abc");
  EXPECT_EQ(cut_chars("ab", 3), "ab");
  // Each "\xc3\xa9" is one character of two bytes, so two characters are the first 4 bytes.
  EXPECT_EQ(cut_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(cut_chars("", 0), "");
  // With a limit of 0 the first character start already reaches it, giving an empty view.
  EXPECT_EQ(cut_chars("x", 0), "");
}

}  // namespace
}  // namespace tidedesk
