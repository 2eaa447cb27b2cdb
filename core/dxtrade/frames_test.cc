/*
 * Checks the push-frame reader of frames.h and the envelope reader it relies on, mostly through
 * tables of frames and the envelope types each must yield. Walk drives for_each_frame_envelope and
 * collects what its callback receives, and Types reduces that to type strings, so most cases
 * compare only the kinds read and the tracking id returned. The record-bound and kept-split tests
 * go through split_frame_into with one SplitFrame reused across frames, which also checks that
 * each call drops what the last one left. TrackingIdRule is fed the splits of successive frames,
 * and the WsEnvelope tests compare read_ws_envelope's values and error texts.
 */
#include "core/dxtrade/frames.h"

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/record_budget.h"

namespace tidedesk::dxtrade {
namespace {

using nlohmann::json;

// Thirty-six bytes of hex digits in both cases and hyphens, so is_tracking_id accepts it; the
// handshake lengths below count its 36 bytes.
constexpr const char* kTrackingId = "0a1b2c3d-4e5f-6789-ABCD-ef0123456789";

struct Walked {
  std::optional<std::string> tracking_id;
  std::vector<WsEnvelope> envelopes;
};

// Moves each envelope into the vector as the callback receives it, so the vector keeps the order
// in which for_each_frame_envelope hands them over; the tracking id comes from the return value,
// not the callback.
Walked Walk(std::string_view frame) {
  Walked out;
  out.tracking_id =
      for_each_frame_envelope(frame, [&](WsEnvelope e) { out.envelopes.push_back(std::move(e)); });
  return out;
}

// Reduces a walk to its envelope types, so tables can state what a frame yields without spelling
// out bodies.
std::vector<std::string> Types(const Walked& walked) {
  std::vector<std::string> types;
  for (const auto& e : walked.envelopes)
    types.push_back(e.type);
  return types;
}

TEST(TrackingIdTest, FormIsLengthAndCharacterSet) {
  struct Case {
    const char* part;
    bool is_id;
  };
  // All hyphens and all letters pass because only the length and the character set are checked;
  // the 35- and 37-byte cases fail on length alone, and the last two fail on one character each.
  const Case cases[] = {
      {kTrackingId, true},
      {"------------------------------------", true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
      {"0a1b2c3d-4e5f-6789-ABCD-ef012345678", false},    // 35 bytes
      {"0a1b2c3d-4e5f-6789-ABCD-ef01234567890", false},  // 37 bytes
      {"0a1b2c3d-4e5f-6789-ABCD-ef012345678g", false},   // letter outside A-F
      {"0a1b2c3d 4e5f-6789-ABCD-ef0123456789", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(is_tracking_id(c.part), c.is_id);
  }
}

// A frame and what walking it must give.
struct FrameCase {
  const char* name;
  std::string frame;
  std::optional<std::string> tracking_id;
  std::vector<std::string> types;
};

// Walks each case on its own, so one case's result cannot carry into the next; the trace names the
// case that failed.
void ExpectFrames(std::span<const FrameCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto walked = Walk(c.frame);
    EXPECT_EQ(walked.tracking_id, c.tracking_id);
    EXPECT_EQ(Types(walked), c.types);
  }
}

TEST(SplitFrameTest, PartsNumbersAndTrackingId) {
  const std::string id = kTrackingId;
  const std::string digits36(36, '7');
  const std::string bad_id = "0a1b2c3d-4e5f-6789-ABCD-ef012345678g";
  const std::string other_id = "ffffffff-ffff-ffff-ffff-ffffffffffff";
  // The handshake's 38 covers the id and "|0" (36 + 2 bytes), and its numeric and X parts give no
  // envelope. Thirty-six sevens have the id's length and characters but are digits only, so they
  // are skipped like a length. A frame that starts with an id has no leading length and is read as
  // parts, where "20" is skipped as digits. The array form is read as an envelope just like the
  // object form.
  const FrameCase cases[] = {
      {"empty frame", "", std::nullopt, {}},
      {"only bars", "|||", std::nullopt, {}},
      {"handshake", "38|" + id + "|0|X|", id, {}},
      {"36 digits are a number", digits36 + "|", std::nullopt, {}},
      {"letter outside hex is no id", bad_id, std::nullopt, {}},
      {"first id wins", id + "|" + other_id, id, {}},
      {"id and message", id + "|20|{\"type\":\"ORDERS\"}", id, {"ORDERS"}},
      {"messages keep frame order",
       "{\"type\":\"QUOTE\"}|{\"type\":\"ACCOUNTS\"}|[\"ORDERS\",null,[]]",
       std::nullopt,
       {"QUOTE", "ACCOUNTS", "ORDERS"}},
      {"failed parts are dropped",
       "{\"body\":1}|nonsense|{\"type\":\"TRADE\"}",
       std::nullopt,
       {"TRADE"}},
  };
  ExpectFrames(cases);
}

TEST(SplitFrameTest, MultiMessageFrameYieldsEveryMessageInOrder) {
  // Under message-size tracking each message is preceded by its length and a bar, so the length
  // of the next message follows the JSON text of the one before it in the same part.
  const std::string first = R"({"type":"ACCOUNTS","body":{}})";
  const std::string second = R"({"type":"ORDERS","accountId":"A1","body":[]})";
  const std::string third = R"(["QUOTE",null,[{"symbol":"X"}]])";
  // With these texts the frame begins "29|{...}44|": each length is its message's byte count,
  // since ASCII takes one UTF-16 unit a byte.
  const std::string frame = std::to_string(first.size()) + "|" + first +
                            std::to_string(second.size()) + "|" + second +
                            std::to_string(third.size()) + "|" + third;
  const auto walked = Walk(frame);
  EXPECT_EQ(Types(walked), (std::vector<std::string>{"ACCOUNTS", "ORDERS", "QUOTE"}));
  ASSERT_EQ(walked.envelopes.size(), 3u);
  // Beyond the type, the object form's body and accountId and the array form's third element must
  // arrive as parsed.
  EXPECT_EQ(walked.envelopes[0].body, json::object());
  EXPECT_EQ(walked.envelopes[1].accountId, "A1");
  EXPECT_EQ(walked.envelopes[2].body, json::parse(R"([{"symbol":"X"}])"));
}

// An ORDERS message of `count` empty orders, with its length in front.
std::string EmptyOrders(const std::string& account_id, std::size_t count) {
  // Commas go only between elements, so a count of zero gives "[]", and each "{}" is one record
  // against the frame's bound.
  std::string body = "[";
  for (std::size_t i = 0; i < count; ++i)
    body += i == 0 ? "{}" : ",{}";
  const std::string text =
      R"({"type":"ORDERS","accountId":")" + account_id + R"(","body":)" + body + "]}";
  // The text is ASCII for the account ids used here, so its byte size is also its length in UTF-16
  // units.
  return std::to_string(text.size()) + "|" + text;
}

TEST(SplitFrameTest, AFrameOfTooManyRecordsIsRefusedWhole) {
  // The length 36 covers the tracking id exactly, so this prefix adds an id but no record.
  const std::string tracking = std::string("36|") + kTrackingId;
  // Two halves of 50,000 empty orders each make 100,000 records, exactly kMaxFrameRecords.
  const std::string half_a = EmptyOrders("A", kMaxFrameRecords / 2);
  const std::string half_b = EmptyOrders("B", kMaxFrameRecords / 2);
  // Nested lists count as well: one order whose legs hold one record too many.
  std::string legs = R"({"type":"ORDERS","body":[{"legs":[{})";
  // One order whose legs list holds 1 + 99,999 empty records gives 100,001 records once the order
  // itself is counted: one past the bound, in a single message.
  for (std::size_t i = 0; i < kMaxFrameRecords - 1; ++i)
    legs += ",{}";
  legs += "]}]}";
  struct Case {
    const char* name;
    std::string frame;
    std::size_t messages;  // 0: refused
  };
  const Case cases[] = {
      {"exactly the bound", tracking + half_a + half_b, 2},
      {"one record more", tracking + half_a + half_b + EmptyOrders("C", 1), 0},
      {"nested records", std::to_string(legs.size()) + "|" + legs, 0},
  };
  // One split serves every case, so the refused cases also show that the previous frame's tracking
  // id and messages are gone afterwards.
  SplitFrame split;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    split_frame_into(c.frame, split);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(split.messages.size(), c.messages);
    if (c.messages == 0) {
      EXPECT_FALSE(split.tracking_id.has_value());
      EXPECT_EQ(err, "[ws] Refused a push frame of " + std::to_string(c.frame.size()) +
                         " bytes: it holds more than 100000 records\n");
    } else {
      EXPECT_EQ(split.tracking_id, kTrackingId);
      // messages[1] is B's half: the tracking-id prefix adds no message, so A's half is
      // messages[0].
      EXPECT_EQ(split.messages[1].get_if<WsMessage::Orders>()->orders.size(), kMaxFrameRecords / 2);
      EXPECT_EQ(err, "");
    }
  }
}

TEST(SplitFrameTest, TheGeneralReaderCountsRecordsToo) {
  const auto envelope = read_ws_envelope(
      R"({"type":"INSTRUMENTS","body":[{"additionalFields":{"a":"1","b":"2"}},{}]})");
  ASSERT_TRUE(envelope.ok());
  // Two instruments and the two members of a text map.
  for (std::size_t bound : {3, 4}) {
    SCOPED_TRACE(bound);
    // The budget built here is what decode_message counts against. The body holds four records
    // (two instruments and the text map's two members), so a bound of 4 decodes, while 3 is
    // exceeded and yields no Instruments message.
    RecordBudget budget(bound);
    const WsMessage message = decode_message(envelope.value());
    EXPECT_EQ(message.is<WsMessage::Instruments>(), bound == 4);
    EXPECT_EQ(budget.exceeded(), bound == 3);
  }
}

TEST(SplitFrameTest, TrailingDigitsOnlyHelpJsonTexts) {
  // Digits behind something that is not an envelope do not make it one.
  EXPECT_TRUE(Walk("{\"body\":1}12").envelopes.empty());
  EXPECT_TRUE(Walk("abc123").envelopes.empty());
  EXPECT_TRUE(Walk("{\"type\":\"A\"}x12").envelopes.empty());
  // A part that already reads whole keeps its value.
  const auto walked = Walk("[\"A\",12]");
  ASSERT_EQ(walked.envelopes.size(), 1u);
  // The 12 stays the array's accountId and is not taken as a next message's length, because the
  // part already reads whole.
  EXPECT_EQ(walked.envelopes[0].accountId, 12);
}

// Message texts whose strings hold bars, with their lengths in UTF-16 code units (ü and è are
// one unit in two bytes, the emoji two units in four bytes).
struct BarMessage {
  const char* name;
  std::string text;
  // Length in UTF-16 units; it differs from text.size() only for the last two entries.
  std::size_t units;
  std::string body;  // The body's string, as it must arrive.
};

// "one bar" counts 29: 19 units up to the body's colon, 9 for "EUR|USD" with its quotes, and the
// closing brace.
const BarMessage kBarMessages[] = {
    {"one bar", R"({"type":"A","body":"EUR|USD"})", 29, "EUR|USD"},
    {"two bars", R"({"type":"A","body":"a||b"})", 26, "a||b"},
    {"digits between bars", R"({"type":"A","body":"x|123|y"})", 29, "x|123|y"},
    {"non-ASCII", "{\"type\":\"A\",\"body\":\"Z\xc3\xbcrich|Gen\xc3\xa8ve\"}", 35,
     "Z\xc3\xbcrich|Gen\xc3\xa8ve"},
    {"above U+FFFF", "{\"type\":\"A\",\"body\":\"\xf0\x9f\x98\x80|x\"}", 26, "\xf0\x9f\x98\x80|x"},
};

// Takes the length as given rather than counting it, so tests can state wrong lengths on purpose.
std::string Framed(const std::string& text, std::size_t units) {
  return std::to_string(units) + "|" + text;
}

TEST(SplitFrameTest, LengthFramedMessagesKeepTheirBars) {
  const std::string before = R"({"type":"B"})";
  const std::string after = R"(["C",null,[]])";
  for (const auto& m : kBarMessages) {
    SCOPED_TRACE(m.name);
    // 12 and 13 are the unit lengths of before and after. Repeating the bar message after another
    // framed one shows the walker is still taking lengths, rather than falling back, after a
    // message that holds bars.
    const std::string frame =
        Framed(before, 12) + Framed(m.text, m.units) + Framed(after, 13) + Framed(m.text, m.units);
    const auto walked = Walk(frame);
    ASSERT_EQ(Types(walked), (std::vector<std::string>{"B", "A", "C", "A"}));
    EXPECT_EQ(walked.envelopes[1].body, m.body);
    EXPECT_EQ(walked.envelopes[3].body, m.body);
    EXPECT_EQ(walked.envelopes[2].body, json::array());
  }
}

TEST(SplitFrameTest, LengthsThatDoNotFitFallBackToBars) {
  const std::string a = R"({"type":"A"})";  // 12 units
  const std::string bars = R"({"type":"A","body":"EUR|USD"})";
  // 26 units in 28 bytes: 20 units before the emoji, two for it and four after, so a length of 21
  // ends between the emoji's two units.
  const std::string emoji = "{\"type\":\"A\",\"body\":\"\xf0\x9f\x98\x80|x\"}";
  struct Case {
    const char* name;
    std::string frame;
    std::vector<std::string> types;
  };
  // 40 runs past the frame, so "40" is skipped as digits and the second A is read as a part. 11
  // ends before the first brace closes and "}12|" is no length, so the parts yield both A's, the
  // first through its trailing 12. Counting the emoji text in bytes gives two units too many; in
  // the parts that text is cut at its bar, and only the last A survives. In the last case 29 fits
  // and is followed by "30|", but 30 runs one unit past the end.
  const Case cases[] = {
      // From the first length that does not fit, the rest is read as bar-separated parts: a
      // message without bars still arrives, one with bars is cut and lost as before.
      {"length too long", Framed(a, 12) + Framed(a, 40), {"A", "A"}},
      {"length too short", "11|" + a + "12|" + a, {"A", "A"}},
      {"bars after a length too short", "10|" + a + Framed(bars, 29), {"A"}},
      {"length counted in bytes", Framed(emoji, 28) + Framed(a, 12), {"A"}},
      {"length ending inside a character", Framed(emoji, 21), {}},
      {"text after the message is no length", Framed(a, 12) + "|" + Framed(a, 12), {"A", "A"}},
      {"frame without lengths", a + "|" + a, {"A", "A"}},
      {"huge length", "99999999999999999999999|" + a, {"A"}},
      // Lengths that fit are taken up to the one that does not.
      {"fallback after framed messages", Framed(bars, 29) + Framed(bars, 30), {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Types(Walk(c.frame)), c.types);
  }
}

TEST(SplitFrameTest, ControlMessagesKeepTheirParts) {
  const std::string id = kTrackingId;
  // The handshake's 53 runs to the frame's end: 36 for the id, 13 digits, the X and three bars.
  // That text holds bars but is no envelope, so it is read as parts: the id is taken, and the
  // number, the X and the empty part are dropped. "0|3|123" holds an empty message and "123",
  // which is digits only. In the last case 53 is followed by "12|", so both lengths fit.
  const FrameCase cases[] = {
      {"handshake with its length", "53|" + id + "|1765800000000|X|", id, {}},
      {"heartbeat", "1|X", std::nullopt, {}},
      {"framed tracking id", "36|" + id + "12|{\"type\":\"A\"}", id, {"A"}},
      {"empty and numeric messages", "0|3|123", std::nullopt, {}},
      {"handshake then a message", "53|" + id + "|1765800000000|X|12|{\"type\":\"A\"}", id, {"A"}},
  };
  ExpectFrames(cases);
}

TEST(SplitFrameTest, KeptSplitStartsAfreshEachFrame) {
  const std::string frames[] = {
      "38|" + std::string(kTrackingId) + "|0|X|",
      R"(16|{"type":"QUOTE"}18|{"type":"ACCOUNTS"})",
      "",
      R"({"type":"ORDERS"})",
  };
  // Kept across frames, including an empty one, and compared each time with a fresh split_frame,
  // so split_frame_into must clear the id and messages of the frame before.
  SplitFrame kept;
  for (const std::string& frame : frames) {
    SCOPED_TRACE(frame);
    split_frame_into(frame, kept);
    const SplitFrame fresh = split_frame(frame);
    EXPECT_EQ(kept.tracking_id, fresh.tracking_id);
    EXPECT_EQ(kept.messages, fresh.messages);
  }
}

TEST(TrackingIdRuleTest, ReplacesUntilAccountsThenOnlyFills) {
  const std::string id_a = kTrackingId;
  const std::string id_b = "ffffffff-ffff-ffff-ffff-ffffffffffff";
  const std::string id_c = "00000000-0000-0000-0000-000000000000";
  const std::string accounts = R"({"type":"ACCOUNTS","body":{}})";
  const std::string quote = R"({"type":"QUOTE","body":[]})";
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string kept;
    int first_accounts;  // The frame that first brought accounts, -1 for none.
  };
  // In the first case id_b replaces id_a, and the accounts frame at index 2 ends replacing, so
  // id_c meets a filled id and is ignored. In the third case nothing is kept when accounts arrive,
  // so id_c fills the empty id and id_a is then ignored.
  const Case cases[] = {
      {"later id before accounts wins", {id_a, id_b, accounts, id_c}, id_b, 2},
      {"id in the accounts frame still replaces", {id_a, id_b + "|" + accounts, id_c}, id_b, 1},
      {"first id after accounts fills an empty one", {accounts, id_c, id_a}, id_c, 0},
      {"accounts counted once", {quote, accounts, accounts}, "", 1},
      {"no accounts, every id replaces", {id_a, quote, id_b}, id_b, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackingIdRule rule;
    SplitFrame split;
    // Index of the frame whose take returned true; the check inside the loop shows that take
    // returns true at most once per rule.
    int first = -1;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      // The split is reused as a caller would reuse it, and take may move its id out before the
      // next frame refills it.
      split_frame_into(c.frames[i], split);
      if (rule.take(split)) {
        EXPECT_EQ(first, -1);
        first = static_cast<int>(i);
      }
    }
    EXPECT_EQ(rule.kept, c.kept);
    EXPECT_EQ(first, c.first_accounts);
    EXPECT_EQ(rule.after_accounts, c.first_accounts >= 0);
  }
}

TEST(SplitFrameTest, ControlMessagesSplitAtBarsWhereverTheyStand) {
  // A framed text that is no envelope is read as parts, wherever in it the first bar stands.
  const std::string id = kTrackingId;
  const std::string filler(40, 'x');
  // Lengths: 2 + 36 = 38; 40 + 1 + 36 = 77; the é is one unit in two bytes, so 1 + 1 + 36 + 1 + 40
  // = 79; the emoji is two units, so 2 + 40 + 1 + 36 = 79. Each length fits and no text is an
  // envelope, so the id is found as a part.
  const FrameCase cases[] = {
      {"bar at the start of a long text", Framed("X|" + id, 38), id, {}},
      {"bar in a later block", Framed(filler + "|" + id, 77), id, {}},
      {"bar after a non-ASCII character", Framed("\xc3\xa9|" + id + "|" + filler, 79), id, {}},
      {"bar behind a character above U+FFFF",
       Framed("\xf0\x9f\x98\x80" + filler + "|" + id, 79),
       id,
       {}},
  };
  ExpectFrames(cases);
}

TEST(WsEnvelopeTest, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    std::string type;
    json account_id;
    json body;
  };
  // Object keys may come in any order, and unknown ones are ignored even when repeated. The array
  // form fills type, accountId and body by position, with null standing for those absent.
  // accountId keeps its JSON kind: a string, 42, or an object.
  const Case cases[] = {
      {R"({"type":"ORDERS","accountId":"A1","body":[1]})", "ORDERS", "A1", json::array({1})},
      {R"({"type":"ORDERS"})", "ORDERS", nullptr, nullptr},
      {R"( {"body":{"x":1},"extra":[1,2],"type":"T","accountId":42} )", "T", 42, json{{"x", 1}}},
      {R"({"type":"T","extra":1,"extra":2})", "T", nullptr, nullptr},
      {R"(["T"])", "T", nullptr, nullptr},
      {R"(["T",7])", "T", 7, nullptr},
      {R"(["T",null,[]])", "T", nullptr, json::array()},
      {R"({"type":"T","body":{"k":1,"k":2}})", "T", nullptr, json{{"k", 2}}},
      // Only the envelope's own keys are refused twice; the body's keep their last value.
      {R"({"type":"T","body":{"type":1,"body":2,"type":3}})", "T", nullptr,
       json{{"type", 3}, {"body", 2}}},
      {R"(["T",{"accountId":1,"accountId":2}])", "T", json{{"accountId", 2}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_ws_envelope(c.text);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->type, c.type);
    EXPECT_EQ(read->accountId, c.account_id);
    EXPECT_EQ(read->body, c.body);
  }
}

TEST(WsEnvelopeTest, RefusedTextsSayWhy) {
  // 129 nested arrays, one level past the 128 that NestingUpTo128LevelsIsRead accepts.
  const std::string deep = std::string(129, '[') + "\"T\"" + std::string(129, ']');
  struct Case {
    std::string text;
    std::string message_start;
  };
  const Case cases[] = {
      {R"({"accountId":1})", "missing field `type` at line 1 column 15"},
      {"{\n\"body\":1\n}", "missing field `type` at line 3 column 1"},
      {R"({"type":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":null})", "invalid type: unit value, expected a string"},
      {R"({"type":"A","type":"B"})", "duplicate field `type`"},
      {R"({"type":"A","body":1,"body":2})", "duplicate field `body`"},
      {"[]", "invalid length 0, expected struct WsEnvelope with 3 elements"},
      {R"(["T",1,2,3])", "trailing characters"},
      {R"([true])", "invalid type: boolean `true`, expected a string"},
      {R"("T")", "invalid type: string \"T\", expected struct WsEnvelope"},
      {R"({"type":"T"} x)", "[json.exception.parse_error.101] parse error"},
      {R"({"type":"T")", "[json.exception.parse_error.101] parse error"},
      {deep, "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_ws_envelope(c.text);
    ASSERT_FALSE(read.ok());
    const auto* error = read.error().get_if<CoreError::Json>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message.substr(0, c.message_start.size()), c.message_start) << error->message;
  }
}

TEST(WsEnvelopeTest, TextsTheParserRefusesKeepItsOwnWords) {
  // Texts the JSON library itself refuses, the empty one included; the reader's message must equal
  // the library's exception text word for word.
  for (std::string text : {R"({"type":"T"} x)", R"({"type":"T")", R"({"type":"T","body":[1,]})",
                           "{\"type\":\"\xFF\"}", ""}) {
    SCOPED_TRACE(text);
    std::string library;
    try {
      json parsed = json::parse(text);
      ADD_FAILURE() << "parsed: " << parsed.dump();
    } catch (const json::exception& e) {
      library = e.what();
    }
    auto read = read_ws_envelope(text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().get_if<CoreError::Json>()->message, library);
  }
}

TEST(WsEnvelopeTest, NestingUpTo128LevelsIsRead) {
  // 127 levels inside the outer array make 128 in all, the deepest that is read.
  const std::string body = std::string(127, '[') + std::string(127, ']');
  auto read = read_ws_envelope("[\"T\",null," + body + "]");
  EXPECT_TRUE(read.ok());
}

}  // namespace
}  // namespace tidedesk::dxtrade
