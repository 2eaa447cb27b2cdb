/*
 * Checks the wire codec from both sides: FieldWriter output is compared byte for byte with
 * expected bodies, FieldReader and the parse functions are fed bodies and texts and their values
 * and problem texts are checked, and FrameBuffer is fed a stream cut at every byte. The tests
 * share no state; each builds its own writer, reader or buffer. Number reading is checked against
 * std::strtod and std::from_chars on a fixed list plus twenty thousand generated decimal texts, so
 * the quick paths and the full parse must agree bit for bit.
 */
#include "core/ibkr/tws/codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace tidedesk::ibkr::tws {
namespace {

using namespace std::string_literals;

// One field of each kind in a single chain: the unset int and unset double come out as empty
// fields, booleans as "1"/"0", and infinities spelled out.
TEST(TwsCodecTest, WritesFieldsAsTwsDoes) {
  FieldWriter w;
  w.integer(71)
      .integer(-5)
      .int_max(kUnsetInt)
      .int_max(3)
      .boolean(true)
      .boolean(false)
      .number(1.5)
      .number(100)
      .number(-0.25)
      .number_max(kUnsetDouble)
      .number(HUGE_VAL)
      .number(-HUGE_VAL)
      .text("AAPL")
      .text("a\0b"s);
  // The NUL inside the last text comes out as a space, so it cannot end that field early and shift
  // every later field.
  const std::string want =
      "71\0"
      "-5\0"
      "\0"
      "3\0"
      "1\0"
      "0\0"
      "1.5\0"
      "100\0"
      "-0.25\0"
      "\0"
      "Infinity\0"
      "-Infinity\0"
      "AAPL\0"
      "a b\0"s;
  EXPECT_EQ(w.body(), want);
}

// Empty fields sit between the numbers so each reader method's empty-field value is checked: 0 for
// integer, the unset value for int_max and number_max, false for boolean.
TEST(TwsCodecTest, ReadsNumbersUnsetValuesAndFlags) {
  std::string body =
      "\0"
      "7\0"
      "\0"
      "-3\0"
      "\0"
      "1.7976931348623157E308\0"
      "Infinity\0"
      "-inf\0"
      "NaN\0"
      "1e3\0"
      "true\0"
      "0\0"
      "\0"
      "2\0"s;
  FieldReader r(body);
  EXPECT_EQ(r.integer(), 0);
  EXPECT_EQ(r.integer(), 7);
  EXPECT_EQ(r.int_max(), kUnsetInt);
  EXPECT_EQ(r.int_max(), -3);
  EXPECT_EQ(r.number_max(), kUnsetDouble);
  // The written-out largest double reads as kUnsetDouble, the same as the empty field before it.
  EXPECT_EQ(r.number_max(), kUnsetDouble);
  EXPECT_EQ(r.number(), HUGE_VAL);
  EXPECT_EQ(r.number(), -HUGE_VAL);
  EXPECT_TRUE(std::isnan(r.number()));
  EXPECT_EQ(r.number(), 1000);
  // boolean takes "true" and any integer: "2" reads true, while "0" and the empty field read
  // false.
  EXPECT_TRUE(r.boolean());
  EXPECT_FALSE(r.boolean());
  EXPECT_FALSE(r.boolean());
  EXPECT_TRUE(r.boolean());
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.at_end());
}

// Each case fails at a different field, and the expected problem text names that field by its
// number counted from 1.
TEST(TwsCodecTest, ReaderFailsOnceAndKeepsTheFirstProblem) {
  struct Case {
    const char* name;
    std::string body;
    std::string problem;
  };
  const Case cases[] = {
      {"past the end", "1\0"s, "message ends before field 2"},
      {"not an integer", "x1\0"s, "field 1 is not an integer: \"x1\""},
      {"not a number",
       "1\0"
       "1.5.5\0"s,
       "field 2 is not a number: \"1.5.5\""},
      {"out of int range",
       "1\0"
       "2147483648\0"s,
       "field 2 is out of range: 2147483648"},
      {"unterminated",
       "1\0"
       "2"s,
       "field 2 is not terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FieldReader r(c.body);
    r.integer();
    // Only the "not a number" body holds a '.', so only it reads field 2 with number(); the rest
    // read it as an integer, which is where 2147483648 overflows int32 and the unterminated "2" is
    // found.
    if (c.body.find('.') != std::string::npos) {
      r.number();
    } else {
      r.integer();
    }
    // The reader is already failed, so this read fails too; problem() must still hold the first
    // message.
    r.integer();  // a later failure does not replace the first
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(*r.problem(), c.problem);
  }
}

// Accepted: a sign, no digits on one side of the point, leading zeros, either exponent letter;
// "1e400" overflows to infinity instead of being refused.
TEST(TwsCodecTest, ReadsDecimalNumbers) {
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {
      {"0", 0},
      {"12", 12},
      {"-3.5", -3.5},
      {"+2.25", 2.25},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"2.5e+1", 25},
      {".5", 0.5},
      {"5.", 5},
      {"007", 7},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-0", -0.0},
      {"inf", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
      {"INF", std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_double(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // NaN never compares equal, so these are checked with isnan; a sign before nan is accepted.
  for (const char* nan_text : {"nan", "NaN", "-nan", "+NAN"}) {
    SCOPED_TRACE(nan_text);
    auto got = parse_double(nan_text);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::isnan(*got));
  }
}

TEST(TwsCodecTest, RefusesWhatIsNotADecimalNumber) {
  // Refused: empty text, blanks at either end, group separators, hexadecimal, an exponent without
  // digits, a lone point or sign, a doubled sign, two points, a cut-off word, nan with a payload,
  // trailing letters.
  for (const char* text : {"", " 1", "1 ", "1,000", "1_000", "0x10", "e3", "1e", "1e+", ".", "+",
                           "-", "++1", "1.2.3", "abc", "infinit", "nan(1)", "1d", "USD"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_double(text).has_value());
  }
}

TEST(TwsCodecTest, DoublesRoundTripThroughText) {
  // format_double must write text that parse_double reads back to the same double, the largest
  // finite value and negative infinity included.
  for (double v :
       {0.0, 1.0, -1.0, 0.1, 187.25, 1e-9, 123456789.125, 1.7976931348623157e308, -HUGE_VAL}) {
    SCOPED_TRACE(v);
    auto back = parse_double(format_double(v));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, v);
  }
  for (const char* bad : {"", "+", "-", "1,5", " 1", "1 ", "0x10", "++1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_double(bad).has_value());
  }
}

// The reader's quick paths (plain integers and decimals, the written-out unset value) must give
// exactly what a full decimal parse gives.
TEST(TwsCodecTest, QuickNumberPathsAgreeWithAFullParse) {
  // Edge texts: 15 nines fit a double exactly while 16 nines lie above 2^53 and must round;
  // 2147483648 is one past INT32_MAX and the last is INT64_MIN.
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "+7",
                                    "007",
                                    "185.25",
                                    "-0.125",
                                    "0.1",
                                    "1.7976931348623157E308",
                                    "999999999999999",
                                    "9999999999999999",
                                    "123456789012.345",
                                    "0.000000000000001",
                                    "1.",
                                    ".5",
                                    "1e3",
                                    "2147483648",
                                    "-9223372036854775808"};
  // A fixed-seed linear congruential generator, so every run checks the same texts; its high bits
  // are taken because the low bits of such a generator repeat quickly.
  uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  for (int i = 0; i < 20000; ++i) {
    // A minus sign one time in four, 1 to 17 digits, and a point before digit `point` unless it is
    // 0 or digits: digits 3 and point 2 give a text like "48.1".
    std::string t = next() % 4 == 0 ? "-" : "";
    const int digits = 1 + static_cast<int>(next() % 17);
    const int point = static_cast<int>(next() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0)
        t += '.';
      t += static_cast<char>('0' + next() % 10);
    }
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto d = parse_double(t);
    ASSERT_TRUE(d.has_value());
    const double want = std::strtod(t.c_str(), nullptr);
    // memcmp compares bit patterns, so +0 where strtod gives -0 fails, which == would let pass.
    EXPECT_EQ(std::memcmp(&*d, &want, sizeof want), 0) << *d << " vs " << want;
    // Texts without a point or exponent must also parse as integers exactly when from_chars reads
    // all of them without overflow, with the same value; from_chars takes no '+', so it is stepped
    // past.
    if (t.find_first_of(".eE") == std::string::npos) {
      int64_t v = 0;
      const char* first = t.data() + (t[0] == '+' ? 1 : 0);
      auto [ptr, ec] = std::from_chars(first, t.data() + t.size(), v);
      auto got = parse_integer(t);
      EXPECT_EQ(got.has_value(), ec == std::errc() && ptr == t.data() + t.size());
      if (got) {
        EXPECT_EQ(*got, v);
      }
    }
  }
}

// Fields are found in one pass over the body, eight bytes at a time: every position of a NUL
// within a word and across words, and messages longer than the reader keeps inline.
TEST(TwsCodecTest, ReaderFindsEveryFieldWhereverItsTerminatorFalls) {
  // Lengths 0 to 40 with a NUL every `step` bytes put a terminator at every offset of an
  // eight-byte word. Length 10, step 3 puts NULs at 2, 5 and 8, leaving byte 9 as a tail:
  // split_fields refuses it, the reader counts three fields and at_end stays false.
  for (int length = 0; length <= 40; ++length) {
    for (int step = 1; step <= 9; ++step) {
      std::string body;
      for (int i = 0; i < length; ++i)
        body += (i % step == step - 1) ? '\0' : static_cast<char>('a' + i % 26);
      SCOPED_TRACE(testing::Message() << length << "/" << step);
      std::vector<std::string_view> want;
      bool whole = split_fields(body, want);
      FieldReader r(body);
      EXPECT_EQ(r.remaining_fields(),
                whole ? want.size() : std::count(body.begin(), body.end(), '\0'));
      for (std::size_t i = 0; whole && i < want.size(); ++i)
        EXPECT_EQ(r.view(), want[i]);
      EXPECT_EQ(r.at_end(), whole);
    }
  }
  // A thousand fields are more than the 256 ends kept inline, so the spill to the heap is
  // exercised.
  std::string many;
  for (int i = 0; i < 1000; ++i)
    many += std::to_string(i) + '\0';
  FieldReader r(many);
  EXPECT_EQ(r.remaining_fields(), 1000u);
  r.skip(998);
  EXPECT_EQ(r.integer(), 998);
  EXPECT_EQ(r.integer(), 999);
  EXPECT_TRUE(r.at_end());
  // Skipping past the end fails with the number of the first missing field, 1001.
  r.skip(2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.problem(), "message ends before field 1001");
}

TEST(TwsCodecTest, HandshakePrefixIsApiThenLengthPrefixedRange) {
  // The range text "v100..200" is 9 bytes, hence the prefix 0,0,0,9 after "API\0".
  EXPECT_EQ(handshake_prefix(100, 200), "API\0\0\0\0\x09v100..200"s);
}

TEST(TwsCodecTest, FrameBufferSplitsAStreamCutAtEveryByte) {
  // The middle frame has an empty body; each cut feeds the stream in two pieces, from nothing
  // first to everything first, and all three bodies must come out with no bytes left buffered.
  std::string stream = frame_body(
                           "15\0"
                           "1\0"
                           "DU111\0"s) +
                       frame_body(""s) +
                       frame_body(
                           "9\0"
                           "1\0"
                           "41\0"s);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    FrameBuffer buf;
    std::vector<std::string> got;
    // Reads bodies until next() reports no whole message; every call must succeed.
    auto drain = [&] {
      for (;;) {
        auto next = buf.next();
        ASSERT_TRUE(next.ok());
        if (!next.value())
          return;
        got.push_back(*next.value());
      }
    };
    buf.feed(std::string_view(stream).substr(0, cut));
    drain();
    buf.feed(std::string_view(stream).substr(cut));
    drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0],
              "15\0"
              "1\0"
              "DU111\0"s);
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2],
              "9\0"
              "1\0"
              "41\0"s);
    EXPECT_EQ(buf.buffered(), 0u);
  }
}

TEST(TwsCodecTest, FrameBufferRefusesAnOversizedLength) {
  FrameBuffer buf;
  // 0x7fffffff is far above kMaxMessageSize, and the failure is lasting, so a well-formed frame
  // fed afterwards is refused too.
  buf.feed("\x7f\xff\xff\xff"s);
  auto next = buf.next();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().kind, ErrorKind::Protocol);
  buf.feed(frame_body("1\0"s));
  EXPECT_FALSE(buf.next().ok());  // the stream stays broken
}

// Empty fields between NULs are kept, and a body whose last byte is not a NUL is refused.
TEST(TwsCodecTest, SplitFieldsNeedsTheLastTerminator) {
  std::vector<std::string_view> fields;
  const std::string body = "a\0\0c\0"s;
  ASSERT_TRUE(split_fields(body, fields));
  EXPECT_EQ(fields, (std::vector<std::string_view>{"a", "", "c"}));
  EXPECT_FALSE(split_fields("a\0b"s, fields));
}

}  // namespace
}  // namespace tidedesk::ibkr::tws
